// Why a walk over the records of a byte format ended. The walkers share it
// so that a reader maps each reason to its own message in one place.
#pragma once

namespace tovi {

enum class WalkStop {
  kNone,       // still walking: the last call gave a record
  kEnd,        // the input ended where a record could start
  kTruncated,  // the input ended inside a record's header
  kOverrun,    // a record claims more bytes than are left, or fewer than its own header
  kTooMany,    // more records than the walk allows
  kTooDeep,    // records nested deeper than the walk allows
  kMalformed,  // bytes where a record should start that are none
};

}  // namespace tovi
