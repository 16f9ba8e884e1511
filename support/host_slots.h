// The game's interface slots that the module never calls, as a list, for
// hosts of our own, which must still fill every slot:
//   #define X(n) ...; QUILLOP_UNUSED_SLOTS(X)
#pragma once

#define QUILLOP_UNUSED_SLOTS(X) \
    X(0) X(1) X(3) X(4) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19) \
    X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(30) X(33) X(34) X(35) X(36) X(37) \
    X(39) X(40) X(41) X(42) X(45) X(46) X(47) X(48) X(49) X(51) X(52) X(53) X(54)
