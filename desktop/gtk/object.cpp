// The helpers are templates and inline; this file anchors the GTK library's first source.
#include "gtk/object.hpp"
