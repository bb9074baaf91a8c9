#pragma once
// The process thread as the layers below Siftery's service see it (sockets,
// connections, tasks): its input queue and its output queue, through the
// engine-neutral interface CSGProcessThread implements.

#include "service/IEventLoop.h"

namespace siftery {

using ISGEventLoop = kitholm::IEventLoop;

}  // namespace siftery
