// User blocks and user markets in memory: how the rows of the user-block store become blocks at
// load, and the memory side of IMrHandle::ModifyUsrBlock and ModifyUsrMarket (defined with them in
// user_modify.cpp).
//
// A user block is a Block with userself 1, kept in m_ppSelfBlock (owned, caller's allocator), a
// self-block entry {block; members} in m_ppSelfBlockSec (sorted by block id after every
// modification; the load sorts once at its end) and its UsrBlockSec record in m_ppUsrBlockSec.
// Its type is its group block's (the self block of id (id & 0xFF000000)), else the id's top byte;
// it becomes a child of the group block and of the block 0xD0050000 when they exist. Members are
// the known securities of the comma-separated component; each member lists the block (at most 200
// blocks per security). A block with a securityid gets a security of that code in market "zd"
// (type 244 for block type 186, 243 for 187, else 0) whose own block is the user block. A deleted
// block keeps its Block (changed = 1), entry and record, with no members.
#pragma once

#include <cstdint>

#include "marketrule/IMrHandle.h"

class CMRInstance;

enum class UsrBlockAdded {
  kFailed,  // nothing changed; err holds the reason
  kKept,    // the record is now owned by m_ppUsrBlockSec
  kMerged,  // a record of that id took the values; the caller still owns record
};

// Adds the block of one record (a store row at load, atLoad true, or a new block of
// ModifyUsrBlock). An existing self-block entry of the id is made live again and takes the names
// (at load the six default groups 0xB0, 0xB1, 0xB5, 0xB6, 0xBC, 0xBD000000 keep theirs); it must
// be of a user block type (176..207). All allocations happen before anything changes, so a failure
// leaves the tables as they were.
UsrBlockAdded AddUsrBlock(CMRInstance& inst, MRERRINF* err, UsrBlockSec* record, bool atLoad);
