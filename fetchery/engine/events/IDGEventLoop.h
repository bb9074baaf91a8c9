#pragma once
// The process thread as the layers below the service see it: the input
// queue their completions go to, whether it is still drained, and the output
// queue their answers to the program go to, through the engine-neutral
// interface CDGProcessThread implements.

#include "DGEvent.h"
#include "service/IEventLoop.h"

using IDGEventLoop = kitholm::IEventLoop;
