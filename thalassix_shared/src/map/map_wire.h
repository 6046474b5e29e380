#pragma once
// The map records as they travel to and from the service, as the payloads of
// two sync entity types:
//   "personal_site"  {row}                         object id = the site's id
//   "dive_map"       {place, sightings, buddies}   object id = the dive's id
// Each row is the table row without owner_id. What the service sends back is
// checked strictly before the sync database stages or applies it: every key
// present, no other key, every field in form; whether dives, sites or buddies
// exist is left to the apply step.

#include "core/json.h"

#include <string>

namespace thalassix {

// Nothing when the payload is acceptable; otherwise DataValidationException
// "sync_response_invalid", whatever the check that failed.
void validateMapWire(const std::string& entityType, const Json& payload, const std::string& objectId,
                     const std::string& ownerId);

// For a "dive_map" payload: true when there is no live place (null or a
// tombstone) and every sighting and buddy row is a tombstone.
bool mapPayloadDeleted(const Json& payload);

}  // namespace thalassix
