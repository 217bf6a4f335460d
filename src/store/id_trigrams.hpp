#pragma once

// The search for part of an id across a chunk of the listing index.
//
// The ids NewUUID makes are written with 17 symbols, the lower-case
// hexadecimal digits and the dash; each run of three of them is one of
// trigramCount trigrams (a run holding any other character is none). A chunk
// keeps, for each trigramBlock of its rows, the set of trigrams their ids
// hold, so that a search reads only the ids of blocks holding all of its
// trigrams. Smaller blocks rule out more of them, at 600 bytes each.

#include "store/row_mask.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::store {

inline constexpr std::size_t trigramBlock = 32;
inline constexpr std::size_t idSymbols = 17;
inline constexpr std::size_t trigramCount = idSymbols * idSymbols * idSymbols;
inline constexpr std::size_t trigramWords = (trigramCount + 63) / 64;

static_assert(64 % trigramBlock == 0);

// Trigram blocks of rows rows.
inline std::size_t blocksFor(std::size_t rows) {
    return (rows + trigramBlock - 1) / trigramBlock;
}

// The symbol of each character: idSymbols for any but the id's. A table, so
// that cutting random ids into trigrams takes no branch per character.
inline constexpr std::array<std::uint8_t, 256> idSymbolOf = [] {
    std::array<std::uint8_t, 256> symbols{};
    symbols.fill(idSymbols);
    for (char c = '0'; c <= '9'; ++c)
        symbols[static_cast<unsigned char>(c)] = static_cast<std::uint8_t>(c - '0');
    for (char c = 'a'; c <= 'f'; ++c)
        symbols[static_cast<unsigned char>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    symbols[static_cast<unsigned char>('-')] = 16;
    return symbols;
}();

constexpr std::size_t idSymbol(char c) {
    return idSymbolOf[static_cast<unsigned char>(c)];
}

// The trigram of the three characters at text; trigramCount when one is no
// id symbol. Inline: a sample's every id is cut into them.
inline std::size_t trigramAt(const char* text) {
    const std::size_t a = idSymbol(text[0]), b = idSymbol(text[1]), c = idSymbol(text[2]);
    if (a == idSymbols || b == idSymbols || c == idSymbols)
        return trigramCount;
    return (a * idSymbols + b) * idSymbols + c;
}

// The trigram sets of a chunk's blocks. After inserts and erases a set may
// also hold trigrams of rows that have moved on to the next block: a set
// only rules blocks out.
class IDTrigrams {
public:
    // Whether block's set holds trigram.
    bool Holds(std::size_t block, std::size_t trigram) const {
        return (words[(trigram / 64) * blocks + block] >> (trigram % 64)) & 1;
    }

    // Adds the trigrams of the id at id to the set of block.
    void Add(const char* id, std::size_t block);

    // Makes room for count blocks, keeping the sets there are.
    void Grow(std::size_t count);

    // Recomputes every set exactly, for rows ids of Row::IDSize characters
    // each, side by side at ids.
    void Build(const char* ids, std::size_t rows);

private:
    // Bit t of block b's set is bit t % 64 of word (t / 64) * blocks + b, so
    // that one trigram's words for all blocks stand side by side.
    std::vector<std::uint64_t> words;
    std::size_t blocks = 0;
};

// The rows among candidates, of a chunk of rows rows whose ids stand side by
// side at ids with their trigrams, whose id contains text.
Mask idsContaining(const char* ids, std::size_t rows, const IDTrigrams& trigrams,
                   std::string_view text, const Mask& candidates);

}  // namespace quorvel::store
