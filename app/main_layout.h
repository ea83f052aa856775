// The main window at the DPI of its monitor: its fonts, the scaled positions,
// sizes and column widths of its controls, and the DPI itself. The tables hold
// 96-DPI figures; at 96 DPI nothing differs from them.
#ifndef QUENVAR_MAIN_LAYOUT_H
#define QUENVAR_MAIN_LAYOUT_H

#include <windows.h>

// The fonts of the main window at one DPI, made once per DPI and kept for the
// process (a window of an earlier DPI may still hold them).
struct MainWindowFonts {
    HFONT tahomaA;  // the token information list
    HFONT tahomaB;  // the three group boxes
    HFONT cellEdit; // the serial number's edit box
    HFONT button;   // the buttons: the stock DEFAULT_GUI_FONT at 96 DPI
    HFONT list;     // the slot and object lists; null: the list's own font
};
const MainWindowFonts &mainWindowFonts(int dpi);

// The DPI of the window's monitor as the platform gives it (GetDpiForWindow
// where it exists, else the screen's LOGPIXELSX).
int windowDpi(HWND window);

// The DPI the main window's controls were last laid out for.
int mainLayoutDpi();

// Moves, sizes and re-fonts every control of the main window, and sets the
// column widths of its lists, for this DPI.
void layoutMainControls(HWND window, int dpi);

// The main window just created at its 96-DPI frame: frame and controls scaled
// to the DPI of its monitor (nothing happens at 96 DPI).
void scaleNewMainWindow(HWND window);

// WM_DPICHANGED: the window takes the suggested rectangle and its controls are
// laid out again for the new DPI.
void onMainWindowDpiChanged(HWND window, int dpi, const RECT *suggested);

#endif
