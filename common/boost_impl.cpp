// The one translation unit that compiles Boost.JSON and Boost.URL, which Debian ships as headers only.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
