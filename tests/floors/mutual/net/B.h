#pragma once
#include "net/A.h"
