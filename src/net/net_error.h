#pragma once

namespace tavrin {

// Why a request or download failed, in terms the caller can explain to a user.
enum class NetError {
  None,
  Unreachable,  // the name did not resolve or nothing answered (offline, wrong address)
  Timeout,      // connected, then nothing arrived in time
  Tls,          // the server's certificate or the secure channel was refused
  HttpStatus,   // the server answered with a status outside 200-299
  TooLarge,     // a reply above the size cap, or a download longer than it was said to be
  Mismatch,     // downloaded bytes that are not the ones their listed digests vouch for
  NoSpace,      // the download could not be stored: the disk is full
  Storage,      // the download could not be stored for another reason
  Cancelled,
  Other,
};

}  // namespace tavrin
