#!/bin/bash
# The bridge as a version 3 querier (mcast_bridge.bash).
IGMP_VERSION=3
. "$(dirname "$0")/mcast_bridge.bash"
