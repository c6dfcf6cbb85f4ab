/*
 * Copies the route table's limits and time-outs from RouterOptions into a RouteLimits.
 */
#include "RouterOptions.h"

#include "RouteTable.h"

RouteLimits RouterOptions::routeLimits() const {
  RouteLimits limits;
  limits.maxHeld = maxHeldRequests;
  limits.helloTimeout = helloTimeout;
  limits.closeTimeout = closeTimeout;
  return limits;
}
