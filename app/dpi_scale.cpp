/*
 * Scales 96-DPI figures to a given DPI, multiplying in 64 bits so that large values times the DPI
 * cannot overflow int.
 */
#include "dpi_scale.h"

int scaleForDpi(int value, int dpi) {
    if (dpi <= 0)
        dpi = BASE_DPI;
    long long product = (long long)value * dpi;
    // Halves go away from zero, as MulDiv rounds them: -11 at 144 DPI is -17.
    long long half = BASE_DPI / 2;
    // Division truncates toward zero, so half is added or subtracted first: 5 at 120 DPI is (600 +
    // 48) / 96 = 6.
    long long scaled = product >= 0 ? (product + half) / BASE_DPI : (product - half) / BASE_DPI;
    return (int)scaled;
}

ScaledRect scaleRectForDpi(int x, int y, int width, int height, int dpi) {
    ScaledRect rect = {scaleForDpi(x, dpi), scaleForDpi(y, dpi), scaleForDpi(width, dpi), scaleForDpi(height, dpi)};
    return rect;
}

int dpiFromMessage(unsigned long long wParam) {
    int dpi = (int)(wParam & 0xFFFF);
    return dpi > 0 ? dpi : BASE_DPI;
}
