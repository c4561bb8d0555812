#ifndef TARNWICK_INTERFACES_HANDLER_H
#define TARNWICK_INTERFACES_HANDLER_H

namespace interfaces {

//! Handle of a registration that can be undone: by disconnect(), or by destroying the handle.
class Handler
{
public:
    virtual ~Handler() = default;

    //! Undoes the registration; later calls do nothing.
    virtual void disconnect() = 0;
};

} // namespace interfaces

#endif // TARNWICK_INTERFACES_HANDLER_H
