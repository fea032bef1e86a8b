// Creating a daemon's own inbox: a leftover queue is discarded, then the queue is created
// exclusively with the inbox's fixed attributes.
#pragma once

#include "common/eqpmng_cmn.h"

#include <mqueue.h>

// Returns the read-only descriptor, or (mqd_t)-1 with errno set.
mqd_t CmnCreateInbox(const cmn_inbox_attr_s& attr, int extraFlags = 0) noexcept;
