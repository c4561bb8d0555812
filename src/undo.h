#ifndef TARNWICK_UNDO_H
#define TARNWICK_UNDO_H

#include <coins.h>

#include <vector>

/** The coins one transaction spent, one per input in input order. */
class CTxUndo
{
public:
    std::vector<Coin> vprevout;
};

#endif // TARNWICK_UNDO_H
