// e2e-sample-pixel X Y MILLISECONDS: reads the colour of one pixel of the screen as often as it
// can (about every 2 ms) for the given time and prints "<ms since start> <r> <g> <b>" per change,
// so that a test can see a fade as the blends between two colours that it passes through.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: e2e-sample-pixel X Y MILLISECONDS\n");
        return 2;
    }
    int x = std::atoi(argv[1]);
    int y = std::atoi(argv[2]);
    auto length = std::chrono::milliseconds(std::atoi(argv[3]));
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "e2e-sample-pixel: can't open the display\n");
        return 1;
    }
    Window root = DefaultRootWindow(display);
    auto start = std::chrono::steady_clock::now();
    long last = -1;
    for (auto now = start; now - start < length; now = std::chrono::steady_clock::now()) {
        XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) {
            std::fprintf(stderr, "e2e-sample-pixel: can't read the screen\n");
            return 1;
        }
        long pixel = static_cast<long>(XGetPixel(image, 0, 0));
        XDestroyImage(image);
        if (pixel != last) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
            std::printf("%lld %ld %ld %ld\n", static_cast<long long>(ms), (pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff);
            std::fflush(stdout);
            last = pixel;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    XCloseDisplay(display);
    return 0;
}
