// Boost.JSON's compiled part, built into the programs from Boost's headers
// instead of loaded as a shared library: the linker keeps only what the
// programs call, where the shared library would be mapped whole (its symbol
// tables, and the pages around every function touched).
#include <boost/json/src.hpp>
