// Boost.JSON's and Boost.URL's compiled parts, built into the programs from
// Boost's headers instead of loaded as shared libraries: the linker keeps only
// what the programs call, where each shared library would be mapped whole
// (its symbol tables, and the pages around every function touched).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
