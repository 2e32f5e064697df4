// The real desktop backend: GTK 4 windows with WebKitGTK 6.0 webviews. The application is a
// GtkApplication named after the bundle identifier.
#pragma once

#include "framework/builder.h"

namespace quenderly::framework::gtk {

enum class Uniqueness {
    Single,    // a second launch activates the running application (a Reopen event) and ends
    Multiple,  // every launch runs on its own (tests running side by side)
};

struct Options {
    Uniqueness uniqueness { Uniqueness::Single };
};

BackendPtr backend(Options options = {});

} // namespace quenderly::framework::gtk
