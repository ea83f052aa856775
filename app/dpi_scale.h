// The main window's figures are pixels at 96 DPI (100 %); on a screen of another
// DPI each is scaled by dpi / 96, rounded as the platform's MulDiv rounds, so
// that at 96 DPI every figure stays what it is. Portable: the standard library only.
#ifndef QUENVAR_DPI_SCALE_H
#define QUENVAR_DPI_SCALE_H

enum { BASE_DPI = 96 };

// value * dpi / 96, rounded to the nearest integer, halves away from zero
// (MulDiv(value, dpi, 96)). A DPI of 0 or less counts as 96.
int scaleForDpi(int value, int dpi);

struct ScaledRect {
    int x;
    int y;
    int width;
    int height;
};

// A rectangle of 96-DPI figures at this DPI: each figure scaled on its own, as
// the controls' positions and sizes are given.
ScaledRect scaleRectForDpi(int x, int y, int width, int height, int dpi);

// The DPI a WM_DPICHANGED message carries in its wParam (the low word is the
// horizontal DPI); 96 when it holds none.
int dpiFromMessage(unsigned long long wParam);

#endif
