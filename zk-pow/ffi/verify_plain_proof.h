/* The verifier library's one export. The caller owns every buffer: `header` (76 bytes, the
 * number form of the block header without its nonce) and `proof` (`proof_len` bytes) are only
 * read during the call; `message` (may be null) receives at most VERIFY_MESSAGE_CAP bytes: a
 * text of at most 127 bytes, cut at a UTF-8 character boundary, then a NUL. */
#ifndef ZLV_VERIFY_PLAIN_PROOF_H
#define ZLV_VERIFY_PLAIN_PROOF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VERIFY_STATUS_VALID = 0,
  VERIFY_STATUS_REJECTED = 1,
  VERIFY_STATUS_ERROR = 2,
  VERIFY_MESSAGE_CAP = 128,
};

#define MAX_PLAIN_PROOF_LEN ((uint64_t)0x4000000)

/* `share_bits` 0 leaves the header's bits as the difficulty base; `cert_version` 1, 2 or 3. */
uint32_t verify_plain_proof_ffi(const uint8_t* header, const uint8_t* proof, size_t proof_len,
                                uint32_t cert_version, uint32_t share_bits, char* message);

typedef uint32_t (*VerifyPlainProofFn)(const uint8_t*, const uint8_t*, size_t, uint32_t, uint32_t,
                                       char*);

#ifdef __cplusplus
}
#endif

#endif
