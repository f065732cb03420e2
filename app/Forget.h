#pragma once
// KestoXHRService --forget: undoes for the user who runs it what the agent set up in that user's
// home — its root in every trust store it added it to, the autostart entry, the certificate set
// with its key, and the settings it wrote — and says what it removed. A package cannot reach into
// users' homes: each user runs this before the package goes.
#include <iosfwd>

#include "app/Options.h"

namespace kx {

// Returns 0 when everything the agent had set up is gone, 1 when something was left (a running
// agent, a Firefox in use, a store that refused), each said in `out`.
int RunForget(const AppOptions& options, std::ostream& out);

}  // namespace kx
