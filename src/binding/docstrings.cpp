// The docstrings of the class RS485, its methods and properties.  Their texts
// are the module's own, spellings included ("filenames", "an unary",
// "occured"): callers and the tests compare them whole, so keep them.
#include "device.h"

// Neighbouring literals join into one string with nothing put between them, so each entry has to
// end with its own newline or it runs into the next one. A tab opens the description under an
// entry. The 115 in the example is a rate in kbit/s, which is 115200 bit/s.
const char* rs485::docstring =
    "\nRS485 device object\n\nMethods\n-------\n"
    "askByte(address, command)\n\tAsk the device for a byte of data.\n"
    "askWord(address, command)\n\tAsk the device for a word of data.\n"
    "askLong(address, command)\n\tAsk the device for a double word of data.\n"
    "askData(address, command)\n\tAsk the device for a variable length data.\n"
    "askRaw(bytes)\n\tAsk the device for a variable length data using raw encoded command.\n"
    "sendSimpleCommand(address, command)\n\tSend a nullary command to the device.\n"
    "sendByteCommand(address, command, argument)\n\tSend an unary command to the device.\n"
    "sendWordCommand(address, command, argument)\n\tSend an unary command to the device.\n"
    "sendData(address, bytes)\n\tSend variable length data to the device.\n"
    "\nAttributes\n----------\n"
    "DONE : int\n\t\"Success\" result code\n"
    "BUSY : int\n\t\"The device is busy\" result code\n"
    "NONE : int\n\t\"None\" return code\n"
    "\nExample\n-------\n\n>>> x = RS485(\"/dev/ttyUSB0\", 115)\n\n";

// RuntimeError holds for the module's own errors too: register_errors derives ErrFatal, ErrDriver
// and ErrSignal from it, and ErrDisconnected through ErrFatal. A caller who follows this text and
// catches RuntimeError gets them all.
const char* rs485::init_docstring =
    "\nCreate RS485 object\n\nParameters\n----------\n"
    "filenames : str\n\tThe path to the device file.\n"
    "baudrate : int\n\tWorking baudrate in Kbps.\n"
    "\nExample\n-------\n\n>>> x = RS485(\"/dev/ttyUSB0\", 115)\n"
    "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n";

// A macro and not a constant, because only literals can be joined at compile time. It ends right
// after the command entry, with no blank line, so that a text can add an argument entry under the
// same Parameters heading.
#define ADDRESS_COMMAND                                                   \
    "\nParameters\n----------\n"                                          \
    "address : int\n\tThe device address, 8-bit unsigned integer.\n"      \
    "command : int\n\tThe command id, 8-bit unsigned integer.\n"
// The leading newline makes the blank line between sections, which works only if the text before
// it ends with a newline of its own.
#define RAISES "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
// The digits are plain text, not taken from the constants: a change to a result code has to be
// made here as well.
#define RESULT_CODE                                                                      \
    "\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n" \
    "\t\t- RS485.NONE = 2\n"

// The parameter names in ADDRESS_COMMAND are also the keywords that methods.cpp accepts, so the
// two must agree. The documented result lies between 0 and 255.
const char* rs485::askByte_docstring =
    "\nAsk the device for a byte of data.\n" ADDRESS_COMMAND
    "\nReturns\n-------\nint\n\tThe 8-bit unsigned integer value associated with the command id.\n" RAISES
    "\nSee Also\n--------\naskWord, askLong\n";

// Unsigned as well: 0 to 65535, so a device's 0xFFFF reads as 65535 and not as -1.
const char* rs485::askWord_docstring =
    "\nAsk the device for a word of data.\n" ADDRESS_COMMAND
    "\nReturns\n-------\nint\n\tThe 16-bit unsigned integer value associated with the command id.\n" RAISES
    "\nSee Also\n--------\naskByte, askLong\n";

// Signed, unlike the byte and the word: 24 bits span -8388608 to 8388607. A negative result is
// therefore a value and not an error code, as failures arrive as exceptions.
const char* rs485::askLong_docstring =
    "\nAsk the device for a double word of data.\n" ADDRESS_COMMAND
    "\nReturns\n-------\nint\n\tThe 24-bit signed integer value associated with the command id.\n" RAISES
    "\nSee Also\n--------\naskByte, askWord\n";

// The bytes object is as long as the reply's data, at most BaseRS485::max_reply_data, so callers
// take the length from the result.
const char* rs485::askData_docstring =
    "\nAsk the device for a variable length data.\n" ADDRESS_COMMAND
    "\nReturns\n-------\nbytes\n\tThe data associated with the command id.\n" RAISES;

// The Parameters section is written out because the address and the command travel inside the
// bytes and are no arguments here. The caller supplies them unescaped, since the SLIP encoding
// comes later.
const char* rs485::askRaw_docstring =
    "\nAsk the device for a variable length data using raw encoded command.\n"
    "\nYou are discouraged to use this function in your code. The only case when the\n"
    "function can be useful is implementing tools similar to ``quorvel``.\n"
    "\nParameters\n----------\n"
    "bytes : bytes\n\tThe bytes to be send to the device. The bytes must be in a correct\n"
    "\tprocotol format, including the device address and the command id. The SLIP\n"
    "\tencoding are performed by the library.\n"
    "\nReturns\n-------\nbytes\n\tThe data associated with the request.\n" RAISES;

// BUSY and NONE come back as results and are not raised, so a caller who ignores the returned int
// misses a refused command. The sections keep one order: Parameters, Returns, Raises, See Also.
const char* rs485::sendSimpleCommand_docstring =
    "\nSend a nullary command to the device.\n" ADDRESS_COMMAND RESULT_CODE RAISES
    "\nSee Also\n--------\nsendByteCommand, sendWordCommand\n";

// The argument entry must stand between ADDRESS_COMMAND and RESULT_CODE: after RESULT_CODE it
// would show up under Returns.
const char* rs485::sendByteCommand_docstring =
    "\nSend an unary command to the device.\n" ADDRESS_COMMAND
    "argument : int\n\tThe argument for the command, 8-bit unsigned integer.\n" RESULT_CODE RAISES
    "\nSee Also\n--------\nsendSimpleCommand, sendWordCommand\n";

// Differs from the byte form in the argument's width alone: 0 to 65535 in place of 0 to 255.
const char* rs485::sendWordCommand_docstring =
    "\nSend an unary command to the device.\n" ADDRESS_COMMAND
    "argument : int\n\tThe argument for the command, 16-bit unsigned integer.\n" RESULT_CODE RAISES
    "\nSee Also\n--------\nsendSimpleCommand, sendByteCommand\n";

// No command entry, because sendData builds its command from the number of bytes given.
const char* rs485::sendData_docstring =
    "\nSend variable length data to the device.\n"
    "\nParameters\n----------\n"
    "address : int\n\tThe device address, 8-bit unsigned integer.\n"
    "bytes : bytes\n\tThe data to be sent to the device.\n" RESULT_CODE RAISES;

// Raises is written out here because ValueError is no RuntimeError, and because ErrSignal means
// one lost frame, after which reading can go on. None is the normal answer of a quiet line and has
// to be tested before the tuple is unpacked.
const char* rs485::readData_docstring =
    "\nRead one frame of the devices' data stream.\n"
    "\nParameters\n----------\n"
    "timeout : float\n\tSeconds to wait for a complete frame; 0 looks once without waiting.\n"
    "\nReturns\n-------\ntuple or None\n\t(tag, frameNumber, samples) for a frame: the 5-bit tag, the running\n"
    "\tframe number and the 16-bit samples as array.array('H'). None when no\n"
    "\tcomplete frame arrived within the timeout.\n"
    "\nRaises\n------\nErrSignal\n\t\"EER\" when a frame failed its CRC check; it is dropped.\n"
    "ValueError\n\tA negative timeout.\n"
    "\nSee Also\n--------\nresetData\n";

// After this call a program that looks for gaps by comparing frame numbers has to restart its own
// count too.
const char* rs485::resetData_docstring =
    "\nForget the data stream's state.\n"
    "\nThe running frame number starts again from 0 and the bytes held from the\n"
    "stream are dropped.\n"
    "\nSee Also\n--------\nreadData\n";

// Because a second close does nothing, a program may close the port inside a with block whose end
// closes it again.
const char* rs485::close_docstring =
    "\nClose the port.\n"
    "\nThe terminal's former settings are written back and the device file is\n"
    "closed at once; an exclusive claim on the port goes with it. A call in\n"
    "progress on another thread is finished first. A second close does nothing;\n"
    "any later call raises ErrFatal.\n"
    "\nSee Also\n--------\nclosed\n";

// ErrDisconnected is a subclass of ErrFatal, so a loop that waits for the device must catch it
// before ErrFatal, or both cases end in the same clause.
const char* rs485::reopen_docstring =
    "\nOpen the port again, as after the device went away and came back.\n"
    "\nThe same path with the same options (rate, timeout, echo, low latency,\n"
    "exclusive claim, RS-485 mode); the settings written back on close stay those\n"
    "found at the first opening. An open port is closed first. The stream of\n"
    "readData starts afresh.\n"
    "\nRaises\n------\nErrDisconnected\n\tThe device is absent (errno ENOENT); call again later.\n"
    "ErrFatal\n\tThe port cannot be opened or set up.\n";

const char* rs485::enter_docstring = "\nUse the object in a with statement; the port is closed at its end.\n";

const char* rs485::exit_docstring = "\nClose the port at the end of a with statement, exceptions included.\n";

#undef ADDRESS_COMMAND
#undef RAISES
#undef RESULT_CODE

namespace property_doc {

// At the default of 0.010 a whole reply may take 25 x 0.010 = 0.25 s, at 0.100 it may take 2.5 s,
// and at the limit of 10 it may take 250 s. A const at namespace scope is private to its file
// unless declared extern first, so a new text here needs such a declaration to be usable
// elsewhere.
const char* const timeout =
    "\nSilence window in seconds (float, default 0.010; 0.100 on a network line).\n"
    "\nA reply must start, and go on, with no pause this long; one whole reply may\n"
    "take 25 windows (or longer on a slow line). Above 0 and at most 10.\n";
// The 16 ms that an adapter may hold bytes is longer than the default 10 ms silence window, so
// this mode and the timeout have to be chosen together.
const char* const lowLatency =
    "\nThe driver's low-latency mode (bool).\n"
    "\nUSB adapters otherwise hold received bytes for their latency timer (16 ms\n"
    "on FTDI chips). Setting it on a driver without the mode raises ErrFatal\n"
    "and changes nothing. The former mode comes back on close. On a network\n"
    "line it has no meaning: setting it raises ValueError.\n";
// The setting has to match the wiring: if True on a line without echo, the reply itself would be
// compared with the request.
const char* const echo =
    "\nThe line echoes what is sent (bool).\n"
    "\nWhen True, each exchange first takes the echo of its own request off the\n"
    "line; an echo that differs from the request ends it as EER.\n";
// Advisory means that a program which never asks for the lock can still open and use the port.
const char* const exclusive =
    "\nThe port is claimed with an advisory lock (bool).\n"
    "\nWhile claimed, another exclusive open of the port, from this or another\n"
    "process, raises ErrFatal. The claim goes with close. On a network line it\n"
    "has no meaning: setting it raises ValueError.\n";
// In the first example 01 is the address, 10 the command in hex, and 2a the data, 42 in decimal.
// An entry is followed by a space, the last one too, which matters when texts are compared whole.
const char* const trace =
    "\nThe text of the latest exchange (str).\n"
    "\nThe request bytes, then the reply data or the signal that ended it:\n"
    "'-> 01 10 <- 2a ' or '-> 09 10 <- DSC '.\n";
// A request that was sent and got no reply counts here and in failCount, so the two are not
// exclusive.
const char* const sentCount = "\nNumber of requests written and drained (int).\n";
const char* const failCount =
    "\nNumber of exchanges that ended with no reply in time, a bad reply, or a reply\n"
    "the call refused (int).\n";
// The filter on recent requests keeps a late answer from reaching readData, where it would pass
// for a stream frame.
const char* const matchReply =
    "\nA data reply must carry the request's address and command (bool).\n"
    "\nOther frames that come while a call waits are not its answer: stream frames\n"
    "are kept for readData, anything else is dropped; strayCount counts both.\n"
    "A frame that carries the address and command of a recent request is a\n"
    "repeated (or late) reply: dropped, also by readData, never kept.\n";
// The range 0 to 31 is that of the 5-bit tag which readData returns first in its tuple.
const char* const streamTags =
    "\nThe tags of the stream's frames (frozenset of ints 0 to 31, or None).\n"
    "\nWhen set, readData delivers only frames of these tags, and with matchReply\n"
    "only those are kept for it while a call waits; other frames are dropped and\n"
    "counted in strayCount. None (the default): frames of any tag.\n";
// A frame kept for readData counts here although nothing was lost, so this is no measure of lost
// data.
const char* const strayCount =
    "\nNumber of frames that were not what a call waited for (int).\n"
    "\nWith matchReply, the frames that came while a call waited and were not its\n"
    "answer; and the frames readData dropped as not the stream's (a repeated\n"
    "reply, a tag outside streamTags).\n";
// A frame pushed out adds one here and has already added one to strayCount, so the two must not be
// summed.
const char* const overrunCount =
    "\nNumber of stream frames kept for readData and dropped unread (int).\n"
    "\nWith matchReply, stream frames that come while a call waits are kept for\n"
    "readData, as many as the fastest line carries during the longest call; when\n"
    "more come before readData takes them, the oldest are dropped and counted\n"
    "here (they count in strayCount as well, as they came).\n";
const char* const closed = "\nTrue once the port has been closed (bool).\n";
// The call that meets the loss still raises; the next one reopens. Its request may already have
// reached the device, and sending it again could carry out a command twice.
const char* const reconnect =
    "\nOpen the port again after the device went away (bool, default False).\n"
    "\nWhen True, the first call after an ErrDisconnected opens the port again\n"
    "(see reopen) before it does its work; while the device is absent, each call\n"
    "raises ErrDisconnected. No exchange is ever sent twice.\n";
const char* const reopenCount = "\nNumber of times the port was opened again (int).\n";
const char* const roundTrip =
    "\nA network line's round trip as the kernel measures it, its smoothed figure and\n"
    "four times its variation, in seconds (float); 0.0 on a terminal and once closed.\n";
// The value is what the driver applied, so a program that depends on exact settings should compare
// it with what it asked for.
const char* const rs485 =
    "\nThe kernel RS-485 mode that the driver applied (RS485Mode or None).\n"
    "\nNone unless the port was opened with rs485=; the driver may have adjusted\n"
    "what was asked for. The port's former mode comes back on close.\n";

}  // namespace property_doc
