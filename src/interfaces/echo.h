#ifndef TARNWICK_INTERFACES_ECHO_H
#define TARNWICK_INTERFACES_ECHO_H

#include <string>

namespace interfaces {

//! Trivial object for checking that an interface can be reached.
class Echo
{
public:
    virtual ~Echo() = default;

    //! Returns the text unchanged.
    virtual std::string echo(const std::string& echo) = 0;
};

} // namespace interfaces

#endif // TARNWICK_INTERFACES_ECHO_H
