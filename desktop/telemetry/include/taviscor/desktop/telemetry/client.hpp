#pragma once

// The building blocks of usage telemetry: the event record and its JSON form,
// the HTTP batch client, the offline retry queue, device registration and
// the initial-setup marker. Every call here blocks (files, HTTP) and logs
// nothing; the send path and the bootstrap run them on the blocking pool and
// log their outcomes.

#include "taviscor/desktop/telemetry/events.hpp"
#include "taviscor/desktop/telemetry/initial_setup.hpp"
#include "taviscor/desktop/telemetry/queue.hpp"
#include "taviscor/desktop/telemetry/registration.hpp"
#include "taviscor/desktop/telemetry/transport.hpp"
