#ifndef TARNWICK_CRYPTO_AES_H
#define TARNWICK_CRYPTO_AES_H

#include <cstddef>
#include <cstdint>

// AES (FIPS 197) in a constant-time bitsliced form: no table is indexed by key or data and no branch
// depends on them. On top of it, the AES-256 block objects and CBC mode (NIST SP 800-38A) with
// optional PKCS#7 padding, as used for wallet key encryption.

static constexpr int AES_BLOCKSIZE = 16;
static constexpr int AES128_KEYSIZE = 16;
static constexpr int AES192_KEYSIZE = 24;
static constexpr int AES256_KEYSIZE = 32;

/** One block in bitsliced form: slice b holds bit b of each of the 16 bytes; within a slice, bit
 *  4r + c belongs to the byte in row r and column c, which is byte 4c + r of the block. */
struct AESSlicedState {
    uint16_t slice[8];
};

struct AES128Context { AESSlicedState rk[11]; };
struct AES192Context { AESSlicedState rk[13]; };
struct AES256Context { AESSlicedState rk[15]; };

void AESLoadBytes(AESSlicedState* s, const unsigned char* data16);
void AESSaveBytes(unsigned char* data16, const AESSlicedState* s);
/** The S-box (inv = 0) or inverse S-box (inv = 1) on all 16 bytes. */
void AESSubBytes(AESSlicedState* s, int inv);
void AESShiftRows(AESSlicedState* s);
void AESInvShiftRows(AESSlicedState* s);
/** MixColumns (inv = 0) or InvMixColumns (inv = 1). */
void AESMixColumns(AESSlicedState* s, int inv);
/** Fills nrounds + 1 round keys from a key of nkeywords 32-bit words. */
void AESKeySetup(AESSlicedState* rounds, const unsigned char* key, int nkeywords, int nrounds);
void AESEncryptBlock(const AESSlicedState* rounds, int nrounds, unsigned char* cipher16, const unsigned char* plain16);
void AESDecryptBlock(const AESSlicedState* rounds, int nrounds, unsigned char* plain16, const unsigned char* cipher16);

void AES128Init(AES128Context* ctx, const unsigned char* key16);
void AES128EncryptBlocks(const AES128Context* ctx, size_t blocks, unsigned char* cipher16, const unsigned char* plain16);
void AES128DecryptBlocks(const AES128Context* ctx, size_t blocks, unsigned char* plain16, const unsigned char* cipher16);
void AES192Init(AES192Context* ctx, const unsigned char* key24);
void AES192EncryptBlocks(const AES192Context* ctx, size_t blocks, unsigned char* cipher16, const unsigned char* plain16);
void AES192DecryptBlocks(const AES192Context* ctx, size_t blocks, unsigned char* plain16, const unsigned char* cipher16);
void AES256Init(AES256Context* ctx, const unsigned char* key32);
void AES256EncryptBlocks(const AES256Context* ctx, size_t blocks, unsigned char* cipher16, const unsigned char* plain16);
void AES256DecryptBlocks(const AES256Context* ctx, size_t blocks, unsigned char* plain16, const unsigned char* cipher16);

/** AES-256 encryption of single blocks under one key; wipes its round keys on destruction. */
class AES256BlockEncryptor
{
private:
    AES256Context ctx;

public:
    explicit AES256BlockEncryptor(const unsigned char key[AES256_KEYSIZE]);
    ~AES256BlockEncryptor();
    AES256BlockEncryptor(const AES256BlockEncryptor&) = delete;
    AES256BlockEncryptor& operator=(const AES256BlockEncryptor&) = delete;
    void Encrypt(unsigned char ciphertext[AES_BLOCKSIZE], const unsigned char plaintext[AES_BLOCKSIZE]) const;
};

/** AES-256 decryption of single blocks under one key; wipes its round keys on destruction. */
class AES256BlockDecryptor
{
private:
    AES256Context ctx;

public:
    explicit AES256BlockDecryptor(const unsigned char key[AES256_KEYSIZE]);
    ~AES256BlockDecryptor();
    AES256BlockDecryptor(const AES256BlockDecryptor&) = delete;
    AES256BlockDecryptor& operator=(const AES256BlockDecryptor&) = delete;
    void Decrypt(unsigned char plaintext[AES_BLOCKSIZE], const unsigned char ciphertext[AES_BLOCKSIZE]) const;
};

/** AES-256-CBC encryption. Every call is a complete message starting from the constructor's IV. */
class AES256CBCEncryptor
{
public:
    AES256CBCEncryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn);
    ~AES256CBCEncryptor();
    AES256CBCEncryptor(const AES256CBCEncryptor&) = delete;
    AES256CBCEncryptor& operator=(const AES256CBCEncryptor&) = delete;
    /** Returns the number of bytes written to out, or 0 for an empty or negative size, a missing
     *  buffer, or (without padding) a size that is not a multiple of 16. With padding, out needs room
     *  for size rounded down to a multiple of 16, plus 16. */
    int Encrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    const AES256BlockEncryptor enc;
    const bool pad;
    unsigned char iv[AES_BLOCKSIZE];
};

/** AES-256-CBC decryption. Every call is a complete message starting from the constructor's IV. */
class AES256CBCDecryptor
{
public:
    AES256CBCDecryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn);
    ~AES256CBCDecryptor();
    AES256CBCDecryptor(const AES256CBCDecryptor&) = delete;
    AES256CBCDecryptor& operator=(const AES256CBCDecryptor&) = delete;
    /** Returns the number of plaintext bytes, or 0 for an empty or negative size, a missing buffer, a
     *  size that is not a multiple of 16, or (with padding) malformed padding. out needs size bytes;
     *  it holds all decrypted blocks, padding included, even when 0 is returned. */
    int Decrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    const AES256BlockDecryptor dec;
    const bool pad;
    unsigned char iv[AES_BLOCKSIZE];
};

#endif // TARNWICK_CRYPTO_AES_H
