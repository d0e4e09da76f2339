// SLIP framing with a CRC-8 (polynomial 0x07, init 0, no reflection, no final
// XOR), shared by the transaction and the stream reader.
#pragma once

namespace codec {

constexpr unsigned char END = 0xC0;
constexpr unsigned char ESC = 0xDB;
constexpr unsigned char ESC_END = 0xDC;
constexpr unsigned char ESC_ESC = 0xDD;

// CRC-8 of len bytes; 0x00 for none.  A table of the 256 register values
// after eight single-bit steps serves it.
unsigned char crc(const unsigned char* data, unsigned long len);

// The same CRC worked bit by bit, eight shifts a byte: the definition that
// the table is derived from, kept to check it against.
unsigned char crc_bitwise(const unsigned char* data, unsigned long len);

// Number of bytes slip_esc writes for this payload.
unsigned long slip_esc_size(const unsigned char* payload, unsigned long len);

// Writes the escaped payload, its escaped CRC and END to out, which must hold
// slip_esc_size(payload, len) bytes (2 * len + 3 always suffice); returns the
// count written.  One pass: the CRC is worked out as the bytes go.
unsigned long slip_esc(const unsigned char* payload, unsigned long len, unsigned char* out);

// Decodes at most len bytes of in up to the first END; returns the count
// written to out.  out may equal in: the output never runs ahead of the input.
int slip_unesc(unsigned char* in, unsigned char* out, int len);

}  // namespace codec
