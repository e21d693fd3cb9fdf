// The shell reaching into the Send tab's page class instead of its public header: the layering
// check refuses it, although the shell builds on the tabs.
#include "send/send_tab.hpp"
