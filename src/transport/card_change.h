// Which card is in the reader, as far as the library can tell: by its answer to reset, the one
// thing about a card that the reader driver's six functions show without a command.
//
// OpenSession compares the answer to every reset with that of the card the session answered
// last. When they differ (in a byte or in length) the card was changed: everything the library
// keeps for one card (the cached PIN with the PVK flags, the certificate walk) is forgotten
// there, before anything is sent to the new card. A card that answers exactly as the old one
// did (the same model, without a serial of its own in its answer) cannot be told from it here.
// Callers that can ask the reader driver for more, such as the PKCS #11 module with its PC/SC
// card event counter, do that themselves.
#pragma once

namespace qv {

// Forgets what one subsystem keeps for the card that was in the reader. Runs with CardLock
// held, inside OpenSession, in the order registered.
using CardChangeHook = void (*)();

// Call from a static initialiser, as for RegisterStateHooks.
bool RegisterCardChangeHook(CardChangeHook hook);

}  // namespace qv
