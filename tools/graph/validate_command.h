#pragma once

// tavrin-graph validate FILE [--active-recorder NODE_ID=DATA.json]...
//
// FILE holds a graph document; each --active-recorder names a running recorder by its node id
// and the "fileRecording" data it was started with, as reconcile passes them. Prints the
// validated graph as one JSON object (exit 0), or the text the interface would receive (exit 1);
// usage and file problems go to stderr (exit 2).

namespace tavrin::tools {

// argv holds the arguments after "validate", FILE first.
int validate_command(int argc, char** argv);

}  // namespace tavrin::tools
