#!/bin/bash
# The bridge as a version 2 querier (mcast_bridge.bash).
IGMP_VERSION=2
. "$(dirname "$0")/mcast_bridge.bash"
