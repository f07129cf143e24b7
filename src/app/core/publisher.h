// Publishing the identity: the signed binding of the e-mail address to the current keys, the
// mailbox verification that proves the address, and putting a publication right after unlock.
// Only the account's computer publishes (the device rule). Keeps no state of its own, so it has
// no lock; every change at the node drops the status's kept look-up and nudges the monitor.
//
// Locks: none. Calls Identity, Network and IdentityWatch, none of which holds a lock while
// calling back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::app {

class Identity;
class IdentityWatch;
class Network;

class Publisher {
 public:
  // All three outlive this part.
  Publisher(const Identity& identity, const Network& network, IdentityWatch& watch);
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  corvane::Status PublishBinding() const;
  // On the account computer after unlock: publishes the binding again when the network holds
  // none for the address, or one of this vault's own earlier keys (the vault was written but
  // the publication never arrived). A key this computer does not know may be a replacement
  // made elsewhere and is left alone. A failed look-up leaves it for the next unlock.
  corvane::Status RepairPublication() const;
  // Minutes until the code expires (0 when the node did not say).
  Result<int64_t> RequestVerification() const;
  corvane::Status ConfirmVerification(std::string_view code) const;
  // Publishes the current binding again with a newer time and asks for a new mailbox code;
  // the minutes until the code expires, or the reason no code could be asked for.
  Result<int64_t> Republish(std::string* verify_error) const;

 private:
  const Identity& identity_;
  const Network& network_;
  IdentityWatch& watch_;
};

}  // namespace corvane::app
