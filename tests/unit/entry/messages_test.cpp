// The messages of every subsystem share one namespace, each text under its own
// name. Two headers that gave one name two texts would still link (the inline
// variables merge into one definition, whichever the linker meets first), and
// one step would then log with the other's format and arguments. Included
// together here, such a pair fails to compile.
#include "address/messages.h"
#include "convert/messages.h"
#include "entry/messages.h"
#include "link/messages.h"
