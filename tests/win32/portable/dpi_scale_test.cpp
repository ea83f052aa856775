// The 96-DPI figures of the main window scaled to a monitor's DPI.
#include <gtest/gtest.h>

#include "dpi_scale.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

struct ScaleCase {
    int value;
    int dpi;
    int expected;
};

// The window's own figures at 100 %, 125 %, 150 % and 200 %, with the halves
// that decide the rounding: 19.5, -16.5 and 802.5 go away from zero.
const ScaleCase kScaleCases[] = {
    {13, 96, 13},     {13, 120, 16},    {13, 144, 20},    {13, 192, 26},    {-11, 96, -11},
    {-11, 144, -17},  {-11, 192, -22},  {-11, 120, -14},  {682, 144, 1023}, {682, 192, 1364},
    {535, 144, 803},  {490, 144, 735},  {125, 120, 156},  {125, 144, 188},  {22, 144, 33},
    {529, 144, 794},  {0, 192, 0},      {1, 144, 2},      {-1, 144, -2},    {1, 120, 1},
    {13, 0, 13},      {13, -5, 13},     {400, 168, 700},  {643, 288, 1929},
};

TEST(DpiScale, FiguresScaleAndRoundAsMulDiv) {
    for (const ScaleCase &c : kScaleCases)
        EXPECT_EQ(scaleForDpi(c.value, c.dpi), c.expected) << c.value << " at " << c.dpi;
}

TEST(DpiScale, RectanglesScaleEachFigureOnItsOwn) {
    ScaledRect r = scaleRectForDpi(529, 117, 125, 22, 144);
    EXPECT_EQ(r.x, 794);
    EXPECT_EQ(r.y, 176); // 175.5
    EXPECT_EQ(r.width, 188);
    EXPECT_EQ(r.height, 33);
    ScaledRect same = scaleRectForDpi(15, 450, 643, 45, 96);
    EXPECT_EQ(same.x, 15);
    EXPECT_EQ(same.y, 450);
    EXPECT_EQ(same.width, 643);
    EXPECT_EQ(same.height, 45);
}

TEST(DpiScale, DpiOfTheChangeMessage) {
    EXPECT_EQ(dpiFromMessage(0x00C000C0ull), 192);
    EXPECT_EQ(dpiFromMessage(0x00900090ull), 144);
    EXPECT_EQ(dpiFromMessage(0), 96);
}

#ifdef _WIN32
// Under Windows the platform's own MulDiv is the reference, over every figure
// the window uses and the DPIs of the usual scale settings.
TEST(DpiScale, SameAsThePlatformsMulDiv) {
    const int dpis[] = {96, 120, 144, 168, 192, 216, 240, 288, 384, 72};
    for (int dpi : dpis)
        for (int value = -40; value <= 1400; ++value)
            ASSERT_EQ(scaleForDpi(value, dpi), MulDiv(value, dpi, 96)) << value << " at " << dpi;
}
#endif

} // namespace
