// A lower layer that includes the engine: the layer check must refuse it.
#include "comm/comm.hpp"
#include "zorv/client.hpp"
