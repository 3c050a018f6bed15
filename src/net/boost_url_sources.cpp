// Boost.URL's compiled part, built into the programs from Boost's headers for
// the reason given in json/boost_json_sources.cpp.
#include <boost/url/src.hpp>
