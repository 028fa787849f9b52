#include "host/Squeak.hh"

#include <iostream>

namespace KELM {

namespace {
// Where the log goes; null means standard error.
std::ostream* g_output = nullptr;
}  // namespace

std::ostream& Squeak::mout(errorLevel /*level*/) { return g_output ? *g_output : std::cerr; }

void Squeak::setOutput(std::ostream* stream) { g_output = stream; }

}  // namespace KELM
