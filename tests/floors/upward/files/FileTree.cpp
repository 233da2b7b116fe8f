#include "server/HLServer.h"
