#pragma once
#include "net/B.h"
