// e2e-close-window WINDOW: asks an X window to close the way a window manager's close button
// does, with a WM_DELETE_WINDOW message. The test display runs no window manager, and xdotool
// can only destroy a window, which skips the program's own close handling.
#include <charconv>
#include <cstdio>
#include <string_view>

#include <X11/Xlib.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: e2e-close-window WINDOW (decimal X window id, as xdotool prints it)\n");
        return 2;
    }
    std::string_view text = argv[1];
    unsigned long window = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), window);
    if (error != std::errc {} || end != text.data() + text.size() || window == 0) {
        std::fprintf(stderr, "e2e-close-window: \"%s\" is not a window id\n", argv[1]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "e2e-close-window: can't open the display\n");
        return 1;
    }
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    // XSync makes a bad window id show up as an error here instead of vanishing unsent.
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
