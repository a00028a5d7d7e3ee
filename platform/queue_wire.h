// The byte layout of a queue connection, shared by the owner and the sender
// side: an 8-byte greeting, then elements of a 16-byte header and an
// optional block. All integers are little-endian. The layout is documented
// in docs/transfer-protocol.md; a change here is a change of the version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pmdef.h"
#include "platform/pmque.h"

constexpr BYTE QueueGreetingMagic[4] = {'O', 'R', 'V', 'Q'};
constexpr ULONG QueueWireVersion = 1;
constexpr std::size_t QueueGreetingSize = 8;
constexpr std::size_t QueueHeaderSize = 16;
// Bit 0 of the header's flags byte: a block of blockSize bytes follows.
constexpr BYTE QueueFlagBlock = 0x01;
constexpr BYTE QueueMaxPriority = 15;

struct QueueHeader {
    ULONG requestCode;
    ULONG dataLength;
    ULONG blockSize;
    BYTE flags;
    BYTE priority;
    USHORT reserved;
};

inline void PutLittle32(BYTE* at, ULONG value)
{
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
    at[2] = static_cast<BYTE>(value >> 16);
    at[3] = static_cast<BYTE>(value >> 24);
}

inline ULONG GetLittle32(const BYTE* at)
{
    return static_cast<ULONG>(at[0]) | (static_cast<ULONG>(at[1]) << 8) |
           (static_cast<ULONG>(at[2]) << 16) | (static_cast<ULONG>(at[3]) << 24);
}

inline void EncodeQueueGreeting(BYTE* out)
{
    for (int i = 0; i < 4; ++i)
        out[i] = QueueGreetingMagic[i];
    PutLittle32(out + 4, QueueWireVersion);
}

inline bool QueueGreetingValid(const BYTE* in)
{
    for (int i = 0; i < 4; ++i)
        if (in[i] != QueueGreetingMagic[i])
            return false;
    return GetLittle32(in + 4) == QueueWireVersion;
}

inline void EncodeQueueHeader(const QueueHeader& header, BYTE* out)
{
    PutLittle32(out, header.requestCode);
    PutLittle32(out + 4, header.dataLength);
    PutLittle32(out + 8, header.blockSize);
    out[12] = header.flags;
    out[13] = header.priority;
    out[14] = static_cast<BYTE>(header.reserved);
    out[15] = static_cast<BYTE>(header.reserved >> 8);
}

inline QueueHeader DecodeQueueHeader(const BYTE* in)
{
    QueueHeader header{};
    header.requestCode = GetLittle32(in);
    header.dataLength = GetLittle32(in + 4);
    header.blockSize = GetLittle32(in + 8);
    header.flags = in[12];
    header.priority = in[13];
    header.reserved = static_cast<USHORT>(in[14] | (in[15] << 8));
    return header;
}

// A header the owner accepts: known flag bits only, reserved zero, a block
// size of 0 without a block and at most QueueBlockCap with one, priority
// 0 to 15.
inline bool QueueHeaderValid(const QueueHeader& header)
{
    if ((header.flags & ~QueueFlagBlock) != 0 || header.reserved != 0 ||
        header.priority > QueueMaxPriority)
        return false;
    if ((header.flags & QueueFlagBlock) == 0)
        return header.blockSize == 0;
    return header.blockSize <= QueueBlockCap;
}
