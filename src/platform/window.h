// Window services. The user-interface procedures (status dialog, about box,
// frame panels, report window) are written against this small, message-based
// interface; a backend supplies it: the headless backend (dialogs as data,
// message boxes on standard error, scriptable for tests) or the screen
// backend (a real window).
//
// The model is the one the procedures were designed for: windows are
// handles, each has a procedure that receives messages, dialogs are built
// from templates in dialog units, and nothing happens between two pumps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace win {

using Hwnd = uint32_t;  // 0 is no window
using Hfont = uint32_t;
using WParam = uintptr_t;
using LParam = intptr_t;
using LResult = intptr_t;
using WndProc = LResult (*)(Hwnd, unsigned, WParam, LParam);

enum : unsigned {
  WM_CREATE = 0x0001,       // lParam: the creator's parameter
  WM_DESTROY = 0x0002,
  WM_SIZE = 0x0005,        // lParam: width | height << 16 (client size)
  WM_SETFOCUS = 0x0007,
  WM_PAINT = 0x000F,
  WM_CLOSE = 0x0010,
  WM_QUIT = 0x0012,
  WM_SYSCOLORCHANGE = 0x0015,
  WM_GETMINMAXINFO = 0x0024,  // lParam: MinMaxInfo*
  WM_KILLFOCUS = 0x0008,
  WM_KEYDOWN = 0x0100,     // wParam: virtual key; lParam: KF_ flags
  WM_KEYUP = 0x0101,
  WM_SYSKEYDOWN = 0x0104,  // a key pressed with Alt held
  WM_SYSKEYUP = 0x0105,
  WM_INITDIALOG = 0x0110,   // lParam: the creator's parameter
  WM_COMMAND = 0x0111,     // wParam: control id (notification code 0)
  WM_TIMER = 0x0113,       // wParam: timer id
  WM_HSCROLL = 0x0114,     // wParam: request | position << 16
  WM_VSCROLL = 0x0115,
  BM_SETSTATE = 0x00F3,    // wParam: pressed
  BM_SETSTYLE = 0x00F4,    // wParam: BS_DEFPUSHBUTTON or BS_PUSHBUTTON
  UM_STOPCLOCK = 1000,
  UM_STARTCLOCK = 1001,
};

// Scroll requests.
enum : unsigned {
  SB_LINEUP = 0, SB_LINEDOWN = 1, SB_PAGEUP = 2, SB_PAGEDOWN = 3,
  SB_THUMBPOSITION = 4, SB_THUMBTRACK = 5, SB_TOP = 6, SB_BOTTOM = 7, SB_ENDSCROLL = 8,
  SB_LINELEFT = 0, SB_LINERIGHT = 1, SB_PAGELEFT = 2, SB_PAGERIGHT = 3, SB_LEFT = 6, SB_RIGHT = 7,
};
enum ScrollBar : int { SB_HORZ = 0, SB_VERT = 1 };

// Virtual keys. Letters and digits are their upper-case ASCII codes.
enum : unsigned {
  VK_TAB = 0x09, VK_RETURN = 0x0D, VK_ESCAPE = 0x1B, VK_SPACE = 0x20, VK_PRIOR = 0x21,
  VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26,
  VK_RIGHT = 0x27, VK_DOWN = 0x28,
};
// Key-message flags in lParam: Alt sits where the system puts its context
// bit; Shift is ours (there is no key-state query here).
constexpr LParam KF_ALTDOWN = LParam{1} << 29;
constexpr LParam KF_SHIFTDOWN = LParam{1} << 28;

enum : unsigned { BS_PUSHBUTTON = 0, BS_DEFPUSHBUTTON = 1 };

// Message boxes.
enum : unsigned {
  MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_RETRYCANCEL = 0x5, MB_YESNO = 0x4,
  MB_ICONSTOP = 0x10, MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20, MB_ICONEXCLAMATION = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_DEFBUTTON2 = 0x100,  // the second button is the default one
  MB_SETFOREGROUND = 0x10000,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDRETRY = 4, IDYES = 6, IDNO = 7 };

struct Rect { int left = 0, top = 0, right = 0, bottom = 0; };
struct Point { int x = 0, y = 0; };
struct Size { int cx = 0, cy = 0; };
struct MinMaxInfo { Point minTrackSize; };
struct Color { uint8_t r = 0, g = 0, b = 0; };
struct TextMetrics { int height = 0; int externalLeading = 0; int aveCharWidth = 0; };

enum class ControlKind { Static, PushButton, DefPushButton, FramePanel, Icon };
enum class Align { Left, Center, Right };

struct ControlTemplate {
  int id = 0;  // -1: no id
  ControlKind kind = ControlKind::Static;
  std::string text;
  int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  bool tabStop = false;
  Align align = Align::Left;
  int icon = 0;  // icon controls: the icon resource shown
};

struct DialogTemplate {
  int resourceId = 0;
  std::string caption;
  int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  std::string fontName;
  int pointSize = 0;
  std::vector<ControlTemplate> controls;
};

struct Msg {
  Hwnd hwnd = 0;
  unsigned message = 0;
  WParam wParam = 0;
  LParam lParam = 0;
};

enum class Cursor { Arrow, Wait };

struct FontSpec {
  std::string face;   // "MS Sans Serif" or "Courier New"
  int height = 0;     // character cell height in pixels
  bool fixedPitch = false;
};

// What a window class gives its windows.
struct WindowClass {
  std::string name;
  WndProc proc = nullptr;
  Color background;
};

enum : unsigned {
  WS_CHILD = 0x1, WS_VSCROLL = 0x2, WS_HSCROLL = 0x4, WS_SIZEBOX = 0x8,
  WS_MAXIMIZEBOX = 0x10, WS_CAPTION = 0x20, WS_SYSMENU = 0x40, WS_BUTTON = 0x80,
  WS_DEFBUTTON = 0x100,
};
constexpr int CW_USEDEFAULT = -0x8000;

// One backend supplies every operation below. The free functions further
// down forward to the backend that InitWindowing chose.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;

  // Dialogs. `init` reaches the procedure as WM_INITDIALOG's lParam.
  virtual Hwnd CreateDialogParam(const DialogTemplate& t, Hwnd owner, WndProc proc, LParam init) = 0;
  virtual intptr_t DialogBoxParam(const DialogTemplate& t, Hwnd owner, WndProc proc, LParam init) = 0;
  virtual bool EndDialog(Hwnd dlg, intptr_t result) = 0;
  virtual Hwnd GetDlgItem(Hwnd dlg, int id) = 0;

  // Windows. `param` reaches the class procedure as WM_CREATE's lParam.
  virtual bool RegisterClass(const WindowClass& c) = 0;
  virtual Hwnd CreateWindow(const std::string& className, const std::string& title, unsigned style,
                            int x, int y, int w, int h, Hwnd parent, int id, LParam param) = 0;
  virtual bool DestroyWindow(Hwnd w) = 0;
  virtual bool IsWindow(Hwnd w) = 0;
  virtual bool ShowWindow(Hwnd w) = 0;
  virtual bool MoveWindow(Hwnd w, int x, int y, int width, int height) = 0;
  virtual Rect GetClientRect(Hwnd w) = 0;
  virtual bool SetWindowText(Hwnd w, const std::string& text) = 0;
  virtual std::string GetWindowText(Hwnd w) = 0;
  virtual bool EnableWindow(Hwnd w, bool enable) = 0;
  virtual bool IsWindowEnabled(Hwnd w) = 0;
  virtual Hwnd SetFocus(Hwnd w) = 0;
  virtual Hwnd GetFocus() = 0;
  virtual WndProc SetWindowProc(Hwnd w, WndProc proc) = 0;  // returns the old one
  virtual WndProc GetWindowProc(Hwnd w) = 0;
  // What a window's procedure keeps with it: nothing until it is set, gone
  // with the window. SetWindowData returns the old value.
  virtual void* SetWindowData(Hwnd w, void* data) = 0;
  virtual void* GetWindowData(Hwnd w) = 0;
  virtual int GetDlgCtrlID(Hwnd w) = 0;
  virtual Hwnd GetParent(Hwnd w) = 0;

  // Messages.
  virtual LResult SendMessage(Hwnd w, unsigned msg, WParam wp, LParam lp) = 0;
  virtual bool PostMessage(Hwnd w, unsigned msg, WParam wp, LParam lp) = 0;
  virtual void PostQuitMessage(int code) = 0;
  virtual bool PeekMessage(Msg& msg) = 0;  // removes one, never waits
  virtual bool GetMessage(Msg& msg) = 0;   // waits; false on WM_QUIT
  virtual void WaitMessage(unsigned timeoutMs) = 0;  // until a message may be pending
  virtual bool IsDialogMessage(Hwnd dlg, Msg& msg) = 0;
  virtual LResult DispatchMessage(const Msg& msg) = 0;
  virtual bool SetTimer(Hwnd w, unsigned id, unsigned ms) = 0;
  virtual bool KillTimer(Hwnd w, unsigned id) = 0;

  // Boxes and cursors.
  virtual int MessageBox(Hwnd owner, const std::string& text, const std::string& caption,
                         unsigned flags) = 0;
  virtual void SetCursor(Cursor c) = 0;

  // Fonts and painting.
  virtual Hfont CreateFont(const FontSpec& font) = 0;
  virtual bool DeleteFont(Hfont f) = 0;
  virtual void SetWindowFont(Hwnd w, Hfont f, bool redraw) = 0;
  virtual Rect BeginPaint(Hwnd w) = 0;  // returns the area to repaint
  virtual void EndPaint(Hwnd w) = 0;
  virtual void SelectPen(Hwnd w, Color c) = 0;
  virtual void MoveTo(Hwnd w, int x, int y) = 0;
  virtual void LineTo(Hwnd w, int x, int y) = 0;
  virtual void FrameRect(Hwnd w, const Rect& r, Color c) = 0;
  virtual Hfont SelectFont(Hwnd w, Hfont f) = 0;  // during painting; returns the old one
  virtual TextMetrics GetTextMetrics(Hwnd w) = 0;
  virtual Size GetTextExtent(Hwnd w, const std::string& text) = 0;  // in the selected font
  virtual void TextOut(Hwnd w, int x, int y, const std::string& text) = 0;
  virtual bool InvalidateRect(Hwnd w, const Rect* r) = 0;
  virtual bool UpdateWindow(Hwnd w) = 0;
  virtual bool ScrollWindow(Hwnd w, int dx, int dy) = 0;
  virtual bool SetScrollRange(Hwnd w, ScrollBar bar, int min, int max, bool redraw) = 0;
  virtual int SetScrollPos(Hwnd w, ScrollBar bar, int pos, bool redraw) = 0;
  virtual int GetScrollPos(Hwnd w, ScrollBar bar) = 0;
  virtual void GetScrollRange(Hwnd w, ScrollBar bar, int& min, int& max) = 0;

  // Help viewer: opens the file in the desktop's viewer.
  virtual bool OpenHelp(Hwnd owner, const std::string& path) = 0;

  // The icon a window shows for itself (the window manager's icon).
  virtual void SetClassIcon(Hwnd, int /*iconResource*/) {}
  virtual bool IsDefaultButton(Hwnd) { return false; }
  virtual Cursor CurrentCursor() { return Cursor::Arrow; }
  // Whether the system draws the dialogs' 3-D frames itself; where it does
  // not, the user interface paints its frame panels.
  virtual bool DrawsOwn3DFrames() const { return false; }
  // A line for whoever started the run: on standard error when headless
  // (nobody sees a window there), nothing on a screen, whose boxes speak.
  virtual void Notice(const std::string& /*line*/) {}
};

// Icon resources: 32 x 32 pixels, four bytes (red, green, blue, alpha) each,
// row by row. The user interface registers its icons; backends draw them.
struct IconImage {
  int width = 32, height = 32;
  std::vector<uint8_t> rgba;
};
inline std::map<int, IconImage>& IconTable() {
  static std::map<int, IconImage> table;
  return table;
}
inline void RegisterIcon(int resourceId, IconImage image) { IconTable()[resourceId] = std::move(image); }
inline const IconImage* FindIcon(int resourceId) {
  auto it = IconTable().find(resourceId);
  return it == IconTable().end() ? nullptr : &it->second;
}

// Chooses the backend: headless when MIRROVEL_UI is "headless" or no display
// is set (DISPLAY, WAYLAND_DISPLAY), else the screen backend when built.
void InitWindowing();
// Installs a backend (tests).
void SetBackend(std::unique_ptr<Backend> backend);
Backend& Active();
bool IsHeadless();

// Free functions forwarding to the active backend, so the procedures read
// as they were designed.
inline Hwnd CreateDialogParam(const DialogTemplate& t, Hwnd owner, WndProc proc, LParam init = 0) { return Active().CreateDialogParam(t, owner, proc, init); }
inline intptr_t DialogBoxParam(const DialogTemplate& t, Hwnd owner, WndProc proc, LParam init = 0) { return Active().DialogBoxParam(t, owner, proc, init); }
inline bool EndDialog(Hwnd dlg, intptr_t result) { return Active().EndDialog(dlg, result); }
inline Hwnd GetDlgItem(Hwnd dlg, int id) { return Active().GetDlgItem(dlg, id); }
inline bool SetDlgItemText(Hwnd dlg, int id, const std::string& text) { Hwnd c = Active().GetDlgItem(dlg, id); return c != 0 && Active().SetWindowText(c, text); }
inline std::string GetDlgItemText(Hwnd dlg, int id) { Hwnd c = Active().GetDlgItem(dlg, id); return c ? Active().GetWindowText(c) : std::string(); }
inline bool DestroyWindow(Hwnd w) { return Active().DestroyWindow(w); }
inline bool IsWindow(Hwnd w) { return Active().IsWindow(w); }
inline bool SetWindowText(Hwnd w, const std::string& t) { return Active().SetWindowText(w, t); }
inline std::string GetWindowText(Hwnd w) { return Active().GetWindowText(w); }
inline bool EnableWindow(Hwnd w, bool e) { return Active().EnableWindow(w, e); }
inline Hwnd SetFocus(Hwnd w) { return Active().SetFocus(w); }
inline LResult SendMessage(Hwnd w, unsigned m, WParam wp, LParam lp) { return Active().SendMessage(w, m, wp, lp); }
inline bool PostMessage(Hwnd w, unsigned m, WParam wp, LParam lp) { return Active().PostMessage(w, m, wp, lp); }
inline bool SetTimer(Hwnd w, unsigned id, unsigned ms) { return Active().SetTimer(w, id, ms); }
inline bool KillTimer(Hwnd w, unsigned id) { return Active().KillTimer(w, id); }
inline int MessageBox(Hwnd owner, const std::string& text, const std::string& caption, unsigned flags) { return Active().MessageBox(owner, text, caption, flags); }
inline void SetCursor(Cursor c) { Active().SetCursor(c); }
inline void Notice(const std::string& line) { Active().Notice(line); }
inline LResult CallWindowProc(WndProc p, Hwnd w, unsigned m, WParam wp, LParam lp) { return p ? p(w, m, wp, lp) : 0; }
inline bool IsWindowEnabled(Hwnd w) { return Active().IsWindowEnabled(w); }
inline Hwnd GetFocus() { return Active().GetFocus(); }
inline Hwnd GetParent(Hwnd w) { return Active().GetParent(w); }
inline void* SetWindowData(Hwnd w, void* data) { return Active().SetWindowData(w, data); }
inline void* GetWindowData(Hwnd w) { return Active().GetWindowData(w); }
inline void PostQuitMessage(int code) { Active().PostQuitMessage(code); }

// Headless backend, with the hooks tests use to script it.
namespace headless {

// A scripted step: at the Nth PeekMessage of the run (counting from 1),
// deliver a command to a control of the first dialog created, and answer
// the message box it opens with `answer`.
struct ScriptedCommand {
  uint64_t atPeek = 0;
  int controlId = 0;
  int answer = IDYES;
};

struct Script {
  std::vector<ScriptedCommand> commands;
  std::vector<int> boxAnswers;  // answers for the next boxes, in order
  bool refuseTimer = false;
  bool drawsOwn3DFrames = false;  // what DrawsOwn3DFrames answers
  bool statusLine = true;       // draw the status line when stderr is a terminal
  // Tests: called while a modal dialog is up (before it is answered with Ok),
  // and for every message box (its result, when not 0, is the answer).
  std::function<void(Hwnd dialog)> whileModal;
  std::function<int(Hwnd owner, const std::string& text, const std::string& caption, unsigned flags)> onBox;
};

std::unique_ptr<Backend> Make();
// The script of the active headless backend; also read from
// MIRROVEL_HEADLESS_SCRIPT ("abort@N:yes", "abort@N:no", "timer=refuse",
// "info@N", "help@N", "quit@N", "box=ok|cancel|retry|yes|no", separated by
// ","; only in builds with MIRROVEL_TEST_HOOKS).
Script& ActiveScript();
bool ParseScript(const std::string& text, Script& out);
// Boxes shown so far: caption, a blank, text.
const std::vector<std::string>& ShownBoxes();
// Notice lines written so far.
const std::vector<std::string>& ShownNotices();
uint64_t PeekCount();
// Fonts made and not yet deleted; the class icon set on a window; the path
// the help viewer was last asked to open; whether a button is drawn pressed.
size_t LiveFontCount();
int ClassIcon(Hwnd w);
std::string LastHelpOpened();
bool IsPressed(Hwnd w);

}  // namespace headless

#ifdef MIRROVEL_HAVE_SCREEN
namespace screen {
std::unique_ptr<Backend> Make();
}
#endif

}  // namespace win
