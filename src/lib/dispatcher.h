// The program's one handler of page commands: recognises a command by its exact name, decodes
// its arguments, runs it where it belongs (main thread, runtime task, blocking pool) and answers
// the page exactly once.
#pragma once

#include "framework/commands.h"

namespace quenderly::framework {
class App;
}

namespace quenderly::lib {

// Called by the framework on the main thread for each command the access table allows. Returns
// false, without answering, for a name it does not know. Commands run on the main thread are
// answered before it returns; the others later, from the runtime.
bool dispatch(framework::App const& app, framework::PageCommand command);

} // namespace quenderly::lib
