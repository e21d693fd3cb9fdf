// A file helper that reaches up into the look of the window: the layering check refuses it.
#include "look/theme.hpp"
