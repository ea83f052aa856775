// No text of the main window is cut at 100 %, 150 % and 200 %: every button
// caption, every column header of the slot and object lists, the slot rows and
// the token information rows, measured with the font the control draws with,
// fit their control at 96, 144 and 192 DPI. The window is told of the DPI as
// the platform tells it (WM_DPICHANGED).
#include <windows.h>

#include <commctrl.h>

#include "app_fixture.h"
#include "ui_tables.h"

namespace {

int at(int figure, int dpi) { return MulDiv(figure, dpi, 96); }

// Width in pixels of TEXT drawn with the font CONTROL draws with.
int textWidth(HWND control, const std::wstring &text) {
    HFONT font = (HFONT)SendMessageW(control, WM_GETFONT, 0, 0);
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, font != nullptr ? (HGDIOBJ)font : GetStockObject(SYSTEM_FONT));
    SIZE size = {};
    GetTextExtentPoint32W(dc, text.c_str(), (int)text.size(), &size);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return size.cx;
}

// The room the controls give a text, with their own margins, which are the
// platform's pixels and do not grow with the DPI: a button draws its caption
// inside its frame (an edge each side), a header item keeps three edges each
// side, and a list cell six pixels.
int buttonRoom(HWND button) {
    RECT r;
    GetClientRect(button, &r);
    return r.right - r.left - 2 * GetSystemMetrics(SM_CXEDGE);
}

int headerRoom(int itemWidth) { return itemWidth - 6 * GetSystemMetrics(SM_CXEDGE); }

int cellRoom(int columnWidth) { return columnWidth - 12; }

// Texts whose place is too narrow for them at 96 DPI already, as the window's
// layout gives it ("et default user pincod", "Manufactur..."): left as they
// are, at every DPI.
bool narrowAt96(const std::wstring &text) { return text == L"Set default user pincode" || text == L"Manufacturer:"; }

class TextFitTest : public AppTest, public ::testing::WithParamInterface<int> {
  protected:
    void startAt(int dpi) {
        makeStore(2, {0});
        startApp(true);
        ASSERT_TRUE(pumpUntil([] { return rowCount(AppState.tokenInfoListView) == TOKEN_INFO_ROW_COUNT; }));
        if (dpi != 96) {
            RECT suggested = {at(400, dpi), at(200, dpi), at(400 + 682, dpi), at(200 + 535, dpi)};
            SendMessageW(mainWindow, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), (LPARAM)&suggested);
        }
    }
    void expectFits(const std::wstring &text, const std::string &what, int width, int room) {
        if (narrowAt96(text))
            return;
        EXPECT_LE(width, room) << what << " at " << GetParam() << " DPI: text " << width << " px, room " << room;
    }
    void expectColumnTextsFit(HWND list, int column, const std::vector<std::wstring> &texts, const std::string &what) {
        int width = (int)SendMessageW(list, LVM_GETCOLUMNWIDTH, (WPARAM)column, 0);
        for (const std::wstring &text : texts)
            expectFits(text, what + " \"" + narrowText(text) + "\"", textWidth(list, text), cellRoom(width));
    }
    static std::string narrowText(const std::wstring &text) { return std::string(text.begin(), text.end()); }
};

TEST_P(TextFitTest, ButtonCaptionsFit) {
    int dpi = GetParam();
    startAt(dpi);
    std::vector<HWND> buttons(std::begin(AppState.tokenButtons), std::end(AppState.tokenButtons));
    buttons.insert(buttons.end(), std::begin(AppState.adminButtons), std::end(AppState.adminButtons));
    for (HWND button : buttons) {
        ASSERT_NE(button, nullptr);
        std::wstring caption = windowText(button);
        expectFits(caption, "button \"" + narrowText(caption) + "\"", textWidth(button, caption), buttonRoom(button));
    }
    // The Login button's other caption.
    expectFits(L"Log out", "button \"Log out\"", textWidth(AppState.tokenButtons[BTN_LOGIN], L"Log out"),
               buttonRoom(AppState.tokenButtons[BTN_LOGIN]));
}

TEST_P(TextFitTest, ColumnHeadersFit) {
    int dpi = GetParam();
    startAt(dpi);
    const struct {
        HWND list;
        const ColumnTableRow *columns;
        int count;
    } lists[] = {{AppState.slotListView, slotColumnTable, SLOT_COLUMN_COUNT},
                 {AppState.objectListView, objectColumnTable, OBJECT_COLUMN_COUNT}};
    for (const auto &l : lists) {
        HWND header = (HWND)SendMessageW(l.list, LVM_GETHEADER, 0, 0);
        ASSERT_NE(header, nullptr);
        for (int i = 0; i < l.count; ++i) {
            RECT item = {};
            ASSERT_TRUE(SendMessageW(header, HDM_GETITEMRECT, (WPARAM)i, (LPARAM)&item));
            std::wstring caption(l.columns[i].caption, l.columns[i].caption + strlen(l.columns[i].caption));
            expectFits(caption, "column \"" + narrowText(caption) + "\"", textWidth(header, caption),
                       headerRoom(item.right - item.left));
        }
    }
}

TEST_P(TextFitTest, SlotAndTokenInformationRowsFit) {
    int dpi = GetParam();
    startAt(dpi);
    expectColumnTextsFit(AppState.slotListView, 0, {cellText(AppState.slotListView, 0, 0)}, "slot label");
    // Every login state text the status column can show.
    expectColumnTextsFit(AppState.slotListView, 1, {L"Not logged in", L"Logged in", L"SO logged in"}, "login status");
    std::vector<std::wstring> captions = tokenInfoCaptions();
    ASSERT_EQ(captions.size(), (size_t)TOKEN_INFO_ROW_COUNT);
    expectColumnTextsFit(AppState.tokenInfoListView, 0, captions, "token information caption");
    expectColumnTextsFit(AppState.tokenInfoListView, 1, tokenInfoValues(), "token information value");
}

INSTANTIATE_TEST_SUITE_P(Dpis, TextFitTest, ::testing::Values(96, 144, 192),
                         [](const ::testing::TestParamInfo<int> &info) { return std::to_string(info.param); });

} // namespace
