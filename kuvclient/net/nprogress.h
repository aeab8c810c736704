// Progress reports of the net objects to a client's CallBack: check in as a tenant of kind 0,
// report (percent, records) with the callback active, check out.
#pragma once

#include <cstdint>

class CallBack;

// The tenant id (from 0 for none given).
uint32_t NetProgressCheckIn(CallBack* callback);
void NetProgressCheckOut(CallBack* callback, uint32_t id);
void NetProgressReport(CallBack* callback, uint32_t id, int32_t percent, int32_t records);
