#include <crypto/aes.h>

#include <crypto/cleanse.h>

#include <cstring>

namespace {

/** Bit 4r + c of a slice is the byte in row r, column c (block byte 4c + r). */
constexpr int SlicePos(int byte_index) { return 4 * (byte_index % 4) + byte_index / 4; }

using Slices = uint16_t[8];

// The S-box inverts in GF(2^8) through the tower GF((2^4)^2): GF(2^4) = GF(2)[x]/(x^4 + x + 1) and
// GF(2^8) = GF(2^4)[y]/(y^2 + y + 8). In tower coordinates a byte is h y + l, and
// (h y + l)^-1 = (h d^-1) y + (h + l) d^-1 with d = 8 h^2 + h l + l^2 in GF(2^4). The changes between
// the standard byte and tower coordinates are linear, so they merge with the S-box's affine layers.

/** GF(2^4) product of 4-slice values. */
inline void Mul4(uint16_t* o, const uint16_t* a, const uint16_t* b)
{
    const uint16_t p0 = a[0] & b[0];
    const uint16_t p1 = (a[0] & b[1]) ^ (a[1] & b[0]);
    const uint16_t p2 = (a[0] & b[2]) ^ (a[1] & b[1]) ^ (a[2] & b[0]);
    const uint16_t p3 = (a[0] & b[3]) ^ (a[1] & b[2]) ^ (a[2] & b[1]) ^ (a[3] & b[0]);
    const uint16_t p4 = (a[1] & b[3]) ^ (a[2] & b[2]) ^ (a[3] & b[1]);
    const uint16_t p5 = (a[2] & b[3]) ^ (a[3] & b[2]);
    const uint16_t p6 = a[3] & b[3];
    o[0] = p0 ^ p4;
    o[1] = p1 ^ p4 ^ p5;
    o[2] = p2 ^ p5 ^ p6;
    o[3] = p3 ^ p6;
}

/** The inversion in tower coordinates: t[0..3] = l, t[4..7] = h. 0 maps to 0. */
inline void TowerInverse(uint16_t* t)
{
    const uint16_t* l = t;
    const uint16_t* h = t + 4;
    uint16_t hl[4], d[4];
    Mul4(hl, h, l);
    // d = 8 h^2 + h l + l^2 (the squarings and the scaling are linear).
    d[0] = h[2] ^ hl[0] ^ l[0] ^ l[2];
    d[1] = h[1] ^ h[2] ^ h[3] ^ hl[1] ^ l[2];
    d[2] = h[1] ^ hl[2] ^ l[1] ^ l[3];
    d[3] = h[0] ^ h[2] ^ h[3] ^ hl[3] ^ l[3];
    // d^-1 = d^14 = d^12 d^2, with d^12 = (d^3)^4.
    uint16_t d2[4], d3[4], d12[4], dinv[4];
    d2[0] = d[0] ^ d[2];
    d2[1] = d[2];
    d2[2] = d[1] ^ d[3];
    d2[3] = d[3];
    Mul4(d3, d2, d);
    d12[0] = d3[0] ^ d3[1] ^ d3[2] ^ d3[3];
    d12[1] = d3[1] ^ d3[3];
    d12[2] = d3[2] ^ d3[3];
    d12[3] = d3[3];
    Mul4(dinv, d12, d2);
    const uint16_t hpl[4] = {static_cast<uint16_t>(h[0] ^ l[0]), static_cast<uint16_t>(h[1] ^ l[1]),
                             static_cast<uint16_t>(h[2] ^ l[2]), static_cast<uint16_t>(h[3] ^ l[3])};
    uint16_t new_h[4], new_l[4];
    Mul4(new_h, h, dinv);
    Mul4(new_l, hpl, dinv);
    for (int i = 0; i < 4; ++i) {
        t[i] = new_l[i];
        t[4 + i] = new_h[i];
    }
}

} // namespace

void AESLoadBytes(AESSlicedState* s, const unsigned char* data16)
{
    for (int b = 0; b < 8; ++b) s->slice[b] = 0;
    for (int i = 0; i < 16; ++i) {
        const int pos = SlicePos(i);
        for (int b = 0; b < 8; ++b) s->slice[b] |= static_cast<uint16_t>(((data16[i] >> b) & 1) << pos);
    }
}

void AESSaveBytes(unsigned char* data16, const AESSlicedState* s)
{
    for (int i = 0; i < 16; ++i) {
        const int pos = SlicePos(i);
        unsigned v = 0;
        for (int b = 0; b < 8; ++b) v |= ((s->slice[b] >> pos) & 1u) << b;
        data16[i] = static_cast<unsigned char>(v);
    }
}

void AESSubBytes(AESSlicedState* st, int inv)
{
    uint16_t* s = st->slice;
    Slices t;
    if (inv) {
        // Undo the affine step, then change to tower coordinates (one linear map with constants).
        t[0] = ~(s[1] ^ s[5] ^ s[6]);
        t[1] = ~(s[1] ^ s[4] ^ s[7]);
        t[2] = ~(s[1] ^ s[4]);
        t[3] = s[0] ^ s[1] ^ s[2] ^ s[3] ^ s[5] ^ s[6];
        t[4] = s[0] ^ s[1] ^ s[2] ^ s[4] ^ s[5] ^ s[6] ^ s[7];
        t[5] = s[3] ^ s[4] ^ s[5] ^ s[6];
        t[6] = ~(s[0] ^ s[4] ^ s[5] ^ s[6]);
        t[7] = s[1] ^ s[2] ^ s[6] ^ s[7];
    } else {
        t[0] = s[0] ^ s[5] ^ s[7];
        t[1] = s[2];
        t[2] = s[2] ^ s[3] ^ s[4] ^ s[5] ^ s[6] ^ s[7];
        t[3] = s[3] ^ s[4];
        t[4] = s[4] ^ s[5] ^ s[6];
        t[5] = s[1] ^ s[4] ^ s[6] ^ s[7];
        t[6] = s[2] ^ s[3] ^ s[5] ^ s[7];
        t[7] = s[5] ^ s[7];
    }

    TowerInverse(t);

    if (inv) {
        // Back to standard coordinates.
        s[0] = t[0] ^ t[7];
        s[1] = t[4] ^ t[5] ^ t[7];
        s[2] = t[1];
        s[3] = t[1] ^ t[6] ^ t[7];
        s[4] = t[1] ^ t[3] ^ t[6] ^ t[7];
        s[5] = t[2] ^ t[4] ^ t[6];
        s[6] = t[1] ^ t[2] ^ t[3] ^ t[7];
        s[7] = t[2] ^ t[4] ^ t[6] ^ t[7];
    } else {
        // Back to standard coordinates and the affine step with its constant 0x63, as one map.
        s[0] = ~(t[0] ^ t[2] ^ t[6]);
        s[1] = ~(t[0] ^ t[1] ^ t[2] ^ t[3] ^ t[4] ^ t[5]);
        s[2] = t[0] ^ t[3] ^ t[5] ^ t[6];
        s[3] = t[0] ^ t[2] ^ t[5];
        s[4] = t[0] ^ t[1] ^ t[3] ^ t[4] ^ t[5];
        s[5] = ~(t[1] ^ t[2] ^ t[3] ^ t[5] ^ t[6] ^ t[7]);
        s[6] = ~(t[4] ^ t[6] ^ t[7]);
        s[7] = t[1] ^ t[2];
    }
}

namespace {

/** Rotates the 4-bit group of row r (bits 4r..4r+3) right by r, so that column c receives column
 *  (c + r) mod 4; the inverse rotates left by r. */
inline uint16_t ShiftRowsSlice(uint16_t v)
{
    return static_cast<uint16_t>((v & 0x000F) |
                                 ((v >> 1) & 0x0070) | ((v << 3) & 0x0080) |
                                 ((v >> 2) & 0x0300) | ((v << 2) & 0x0C00) |
                                 ((v >> 3) & 0x1000) | ((v << 1) & 0xE000));
}

inline uint16_t InvShiftRowsSlice(uint16_t v)
{
    return static_cast<uint16_t>((v & 0x000F) |
                                 ((v << 1) & 0x00E0) | ((v >> 3) & 0x0010) |
                                 ((v >> 2) & 0x0300) | ((v << 2) & 0x0C00) |
                                 ((v >> 1) & 0x7000) | ((v << 3) & 0x8000));
}

/** Moves row r + 1 into row r for every row (a whole-state rotation by rows). */
inline uint16_t RotRows(uint16_t v, int n) { return static_cast<uint16_t>((v >> (4 * n)) | (v << (16 - 4 * n))); }

/** Multiplication of every byte by x in GF(2^8). */
inline void XTime(uint16_t* o, const uint16_t* t)
{
    o[0] = t[7];
    o[1] = t[0] ^ t[7];
    o[2] = t[1];
    o[3] = t[2] ^ t[7];
    o[4] = t[3] ^ t[7];
    o[5] = t[4];
    o[6] = t[5];
    o[7] = t[6];
}

inline void AddRoundKey(AESSlicedState* s, const AESSlicedState* rk)
{
    for (int b = 0; b < 8; ++b) s->slice[b] ^= rk->slice[b];
}

} // namespace

void AESShiftRows(AESSlicedState* s)
{
    for (int b = 0; b < 8; ++b) s->slice[b] = ShiftRowsSlice(s->slice[b]);
}

void AESInvShiftRows(AESSlicedState* s)
{
    for (int b = 0; b < 8; ++b) s->slice[b] = InvShiftRowsSlice(s->slice[b]);
}

void AESMixColumns(AESSlicedState* st, int inv)
{
    uint16_t* s = st->slice;
    if (inv) {
        // InvMixColumns = MixColumns x circ(05, 00, 04, 00): first s ^= 4 * (s ^ rows+2 of s).
        Slices u, x2, x4;
        for (int b = 0; b < 8; ++b) u[b] = s[b] ^ RotRows(s[b], 2);
        XTime(x2, u);
        XTime(x4, x2);
        for (int b = 0; b < 8; ++b) s[b] ^= x4[b];
    }
    // s' = 2 * (s ^ rot1 s) ^ rot1 s ^ rot2 s ^ rot3 s, per column: rows 2s0 ^ 3s1 ^ s2 ^ s3 and so on.
    Slices t, x2;
    for (int b = 0; b < 8; ++b) t[b] = s[b] ^ RotRows(s[b], 1);
    XTime(x2, t);
    for (int b = 0; b < 8; ++b) s[b] = x2[b] ^ RotRows(s[b], 1) ^ RotRows(s[b], 2) ^ RotRows(s[b], 3);
}

void AESKeySetup(AESSlicedState* rounds, const unsigned char* key, int nkeywords, int nrounds)
{
    const int total = 4 * (nrounds + 1);
    // Words as bytes; the S-box on a word goes through the bitsliced circuit, so no table is indexed
    // by key material.
    unsigned char w[60][4] = {};
    for (int i = 0; i < nkeywords; ++i) std::memcpy(w[i], key + 4 * i, 4);
    unsigned char rcon = 0x01;
    for (int i = nkeywords; i < total; ++i) {
        unsigned char temp[4];
        std::memcpy(temp, w[i - 1], 4);
        const int pos = i - nkeywords;
        const bool rot_sub = pos % nkeywords == 0;
        const bool sub_only = nkeywords > 6 && pos % nkeywords == 4;
        if (rot_sub || sub_only) {
            unsigned char block[16] = {};
            std::memcpy(block, temp, 4);
            AESSlicedState s;
            AESLoadBytes(&s, block);
            AESSubBytes(&s, 0);
            AESSaveBytes(block, &s);
            if (rot_sub) {
                temp[0] = block[1] ^ rcon;
                temp[1] = block[2];
                temp[2] = block[3];
                temp[3] = block[0];
                rcon = static_cast<unsigned char>((rcon << 1) ^ ((rcon >> 7) * 0x1b));
            } else {
                std::memcpy(temp, block, 4);
            }
            CleanseMemory(block, sizeof(block));
            CleanseMemory(&s, sizeof(s));
        }
        for (int j = 0; j < 4; ++j) w[i][j] = w[i - nkeywords][j] ^ temp[j];
        CleanseMemory(temp, sizeof(temp));
    }
    for (int r = 0; r <= nrounds; ++r) AESLoadBytes(&rounds[r], w[4 * r]);
    CleanseMemory(w, sizeof(w));
}

void AESEncryptBlock(const AESSlicedState* rounds, int nrounds, unsigned char* cipher16, const unsigned char* plain16)
{
    AESSlicedState s;
    AESLoadBytes(&s, plain16);
    AddRoundKey(&s, &rounds[0]);
    for (int round = 1; round < nrounds; ++round) {
        AESSubBytes(&s, 0);
        AESShiftRows(&s);
        AESMixColumns(&s, 0);
        AddRoundKey(&s, &rounds[round]);
    }
    AESSubBytes(&s, 0);
    AESShiftRows(&s);
    AddRoundKey(&s, &rounds[nrounds]);
    AESSaveBytes(cipher16, &s);
    CleanseMemory(&s, sizeof(s));
}

void AESDecryptBlock(const AESSlicedState* rounds, int nrounds, unsigned char* plain16, const unsigned char* cipher16)
{
    AESSlicedState s;
    AESLoadBytes(&s, cipher16);
    AddRoundKey(&s, &rounds[nrounds]);
    for (int round = nrounds - 1; round > 0; --round) {
        AESInvShiftRows(&s);
        AESSubBytes(&s, 1);
        AddRoundKey(&s, &rounds[round]);
        AESMixColumns(&s, 1);
    }
    AESInvShiftRows(&s);
    AESSubBytes(&s, 1);
    AddRoundKey(&s, &rounds[0]);
    AESSaveBytes(plain16, &s);
    CleanseMemory(&s, sizeof(s));
}

void AES128Init(AES128Context* ctx, const unsigned char* key16) { AESKeySetup(ctx->rk, key16, 4, 10); }
void AES192Init(AES192Context* ctx, const unsigned char* key24) { AESKeySetup(ctx->rk, key24, 6, 12); }
void AES256Init(AES256Context* ctx, const unsigned char* key32) { AESKeySetup(ctx->rk, key32, 8, 14); }

#define TW_AES_BLOCKS(NAME, CTX, NR, FN)                                                          \
    void NAME(const CTX* ctx, size_t blocks, unsigned char* out, const unsigned char* in)        \
    {                                                                                             \
        for (; blocks; --blocks, out += 16, in += 16) FN(ctx->rk, NR, out, in);                   \
    }
TW_AES_BLOCKS(AES128EncryptBlocks, AES128Context, 10, AESEncryptBlock)
TW_AES_BLOCKS(AES128DecryptBlocks, AES128Context, 10, AESDecryptBlock)
TW_AES_BLOCKS(AES192EncryptBlocks, AES192Context, 12, AESEncryptBlock)
TW_AES_BLOCKS(AES192DecryptBlocks, AES192Context, 12, AESDecryptBlock)
TW_AES_BLOCKS(AES256EncryptBlocks, AES256Context, 14, AESEncryptBlock)
TW_AES_BLOCKS(AES256DecryptBlocks, AES256Context, 14, AESDecryptBlock)
#undef TW_AES_BLOCKS

AES256BlockEncryptor::AES256BlockEncryptor(const unsigned char key[AES256_KEYSIZE]) { AES256Init(&ctx, key); }
AES256BlockEncryptor::~AES256BlockEncryptor() { CleanseMemory(&ctx, sizeof(ctx)); }
void AES256BlockEncryptor::Encrypt(unsigned char ciphertext[16], const unsigned char plaintext[16]) const
{
    AES256EncryptBlocks(&ctx, 1, ciphertext, plaintext);
}

AES256BlockDecryptor::AES256BlockDecryptor(const unsigned char key[AES256_KEYSIZE]) { AES256Init(&ctx, key); }
AES256BlockDecryptor::~AES256BlockDecryptor() { CleanseMemory(&ctx, sizeof(ctx)); }
void AES256BlockDecryptor::Decrypt(unsigned char plaintext[16], const unsigned char ciphertext[16]) const
{
    AES256DecryptBlocks(&ctx, 1, plaintext, ciphertext);
}

AES256CBCEncryptor::AES256CBCEncryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn)
    : enc(key), pad(padIn)
{
    std::memcpy(iv, ivIn, AES_BLOCKSIZE);
}

AES256CBCEncryptor::~AES256CBCEncryptor()
{
    CleanseMemory(iv, sizeof(iv));
}

int AES256CBCEncryptor::Encrypt(const unsigned char* data, int size, unsigned char* out) const
{
    // A negative size would make the tail arithmetic below read outside the input.
    if (size <= 0 || !data || !out) return 0;
    if (!pad && size % AES_BLOCKSIZE != 0) return 0;

    unsigned char chain[AES_BLOCKSIZE];
    std::memcpy(chain, iv, AES_BLOCKSIZE);
    int written = 0;
    while (written + AES_BLOCKSIZE <= size) {
        for (int i = 0; i < AES_BLOCKSIZE; ++i) chain[i] ^= data[written + i];
        enc.Encrypt(out + written, chain);
        std::memcpy(chain, out + written, AES_BLOCKSIZE);
        written += AES_BLOCKSIZE;
    }
    if (pad) {
        // PKCS#7: the r trailing bytes, then 16 - r bytes of value 16 - r (a whole block when r = 0).
        const int r = size % AES_BLOCKSIZE;
        const unsigned char padding = static_cast<unsigned char>(AES_BLOCKSIZE - r);
        for (int i = 0; i < r; ++i) chain[i] ^= data[written + i];
        for (int i = r; i < AES_BLOCKSIZE; ++i) chain[i] ^= padding;
        enc.Encrypt(out + written, chain);
        written += AES_BLOCKSIZE;
    }
    CleanseMemory(chain, sizeof(chain));
    return written;
}

AES256CBCDecryptor::AES256CBCDecryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn)
    : dec(key), pad(padIn)
{
    std::memcpy(iv, ivIn, AES_BLOCKSIZE);
}

AES256CBCDecryptor::~AES256CBCDecryptor()
{
    CleanseMemory(iv, sizeof(iv));
}

int AES256CBCDecryptor::Decrypt(const unsigned char* data, int size, unsigned char* out) const
{
    // A negative multiple of 16 would otherwise pass the size check and index before out.
    if (!data || size <= 0 || !out) return 0;
    if (size % AES_BLOCKSIZE != 0) return 0;

    const unsigned char* prev = iv;
    for (int off = 0; off < size; off += AES_BLOCKSIZE) {
        dec.Decrypt(out + off, data + off);
        for (int i = 0; i < AES_BLOCKSIZE; ++i) out[off + i] ^= prev[i];
        prev = data + off;
    }
    if (!pad) return size;

    // The padding check inspects all 16 final bytes and combines its conditions without branches
    // on the data.
    const unsigned padsize = out[size - 1];
    unsigned bad = ((padsize - 1) >> 8) & 1;          // padsize == 0
    bad |= ((16 - padsize) >> 8) & 1;                 // padsize > 16
    const unsigned effective = padsize & (0u - (bad ^ 1)); // a malformed size counts as 0
    for (unsigned i = 0; i < AES_BLOCKSIZE; ++i) {
        const unsigned byte = out[size - 1 - i];
        const unsigned in_pad = ((i - effective) >> 8) & 1;   // i < effective
        const unsigned differs = ((0u - (byte ^ padsize)) >> 8) & 1; // byte != padsize
        bad |= in_pad & differs;
    }
    const int mask = -static_cast<int>(bad ^ 1);
    return (size - static_cast<int>(padsize)) & mask;
}
