// The Quenderly shell: a desktop window around a Vantrel's dashboard. It takes no arguments.
#include "framework/gtk/gtk.h"
#include "lib/run.h"

int main()
{
    return quenderly::lib::run(quenderly::framework::gtk::backend(), quenderly::framework::context::build);
}
