"""CanhubBus: one canhub port as a python-can bus.

The driver's receive call blocks until it has a frame or a condition to report, and returns 1
once the port is closed. So each bus runs one receive thread that calls it in a loop and feeds
an inbox; recv() waits on the inbox with its own timeout, and shutdown() closes the port, which
ends the blocked call, and joins the thread."""

import atexit
import ctypes
import logging
import threading
import time

from can import BusABC, BusState, CanInitializationError, CanOperationError

from . import driver as driver_module
from .frames import error_frame_for_result, frame_from_message, message_from_frame, overflow_frame
from .inbox import Closed, Inbox, Lost
from .protocol import (
    RECEIVE_BUS_OFF,
    RECEIVE_FAILED,
    RECEIVE_FRAME,
    RECEIVE_STATUS_HEAVY_ERRORS,
    SEND_OK,
    SEND_STATUS_BUS_OFF,
    SEND_STATUS_HEAVY_ERRORS,
    SEND_STATUS_NAMES,
)
from .settings import PORT_COUNT, channel_name, parse_bitrate, parse_channel

LOG = logging.getLogger("can.canhub")

# After a receive call failed without our close, the next try waits this long, so a lasting
# fault never makes the thread spin. It waits on the bus's stop event: a shutdown cuts it short.
RETRY_PAUSE_S = 0.010

# The driver's close makes a blocked receive call return shortly; this bounds the wait for the
# thread, so shutdown never hangs the host even if that promise were broken.
JOIN_TIMEOUT_S = 10.0

DEFAULT_QUEUE_SIZE = 65536  # about 3 s of a saturated 1 Mbit/s bus

# The buses of this process that hold a port, by loaded driver and port number. The driver lets
# a second descriptor take an open port over without notice, and opens of a running adapter
# ignore their bit rate; both are refused here instead. Protected by _registry_lock.
_registry_lock = threading.Lock()
_open_ports = {}


def _share_condition(identity, result, timestamp):
    """Gives a condition that one bus's receive call returned to every open bus of the same
    driver, once each: the driver returns an adapter condition to whichever port's call read
    it, and to no other."""
    with _registry_lock:
        for (bus_identity, _), bus in _open_ports.items():
            if bus_identity == identity:
                bus._hear_condition(result, timestamp)


def _status_text(status):
    names = [name for bit, name in SEND_STATUS_NAMES if status & bit]
    return f"status 0x{status:04X}" + (f" ({', '.join(names)})" if names else "")


def _descriptor_for(port_text, baud_text):
    descriptor = driver_module.BoardDescriptor()
    descriptor.port_text = ctypes.cast(port_text, ctypes.c_char_p)
    descriptor.baud_text = ctypes.cast(baud_text, ctypes.c_char_p)
    return descriptor


class CanhubBus(BusABC):
    """A canhub port as a python-can bus.

    :param channel: the port: 0 to 15, "0" to "15", or "port0" to "port15".
    :param bitrate: bits per second (1000000, 500000, 250000, 125000, 100000, 50000, 20000,
        10000 or 5000) or a word of the driver's table ("1M" ... "5K", or "none" to leave the
        adapter uninitialised); 500000 when not given. All buses of a process share the one
        adapter, and so its bit rate.
    :param library: the driver file; otherwise CANHUB_LIBRARY, otherwise canhub.dll on Windows
        and libcanhub.so elsewhere, found by the platform's library search or, natively, in a
        native install's lib/.
    :param receive_own_messages: also receive this bus's own sent frames, with is_rx False.
    :param receive_queue_size: frames held for recv() before the oldest are dropped; a drop is
        reported by an error frame.
    """

    def __init__(
        self,
        channel=None,
        can_filters=None,
        bitrate=None,
        library=None,
        receive_own_messages=False,
        receive_queue_size=DEFAULT_QUEUE_SIZE,
        **kwargs,
    ):
        if channel is None:
            raise ValueError('canhub: a channel is needed: 0 to 15, or "port0" to "port15"')
        self._port = parse_channel(channel)
        self._rate_word = parse_bitrate(bitrate)
        self._inbox = Inbox(receive_queue_size)
        self.channel = channel_name(self._port)
        self.channel_info = f"canhub {self.channel} at {self._rate_word}"
        self._receive_own = bool(receive_own_messages)
        self._error_frames_skipped = 0  # error frames given to send(), said once
        self._state = BusState.ACTIVE
        self._lifecycle = threading.Lock()  # serialises shutdown; protects _closed
        self._closed = True  # until the port is open
        self._stop = threading.Event()  # set before our own close of the port
        self._thread = None
        self._handle = None
        super().__init__(channel=channel, can_filters=can_filters, **kwargs)
        try:
            self._driver = driver_module.load(library)
            # The driver keeps the descriptor's address as the handle and reads both texts in
            # receive calls and re-initialisations: the bus holds all three until its port is
            # closed and its receive thread joined.
            self._port_text = ctypes.create_string_buffer(str(self._port).encode("ascii"))
            self._baud_text = ctypes.create_string_buffer(self._rate_word.encode("ascii"))
            self._descriptor = _descriptor_for(self._port_text, self._baud_text)
            self._open_port()
        except BaseException:
            BusABC.shutdown(self)  # nothing of ours is open; this marks the bus as shut down
            raise

    def _open_port(self):
        key = (self._driver.identity, self._port)
        with _registry_lock:
            holder = _open_ports.get(key)
            if holder is not None:
                raise CanInitializationError(
                    f"canhub: {self.channel} is already open in this process ({holder.channel_info}); "
                    f"a second open would take the port away from it"
                )
            rates = {
                bus._rate_word for (identity, _), bus in _open_ports.items() if identity == self._driver.identity
            }
            if rates and self._rate_word not in rates:
                raise CanInitializationError(
                    f"canhub: the adapter runs at {rates.pop()} for the other open ports of this "
                    f"process, so {self.channel} cannot run at {self._rate_word}"
                )
            handle = self._driver.open(ctypes.byref(self._descriptor))
            if not handle:
                # A driver may leave the slot held after a failed initialisation; the close
                # frees it, so no slot keeps this descriptor's address once the bus is gone.
                self._driver.close(ctypes.byref(self._descriptor))
                raise CanInitializationError(
                    f"canhub: cannot open {self.channel} at {self._rate_word}: the adapter could not be initialised"
                )
            self._handle = ctypes.pointer(self._descriptor)
            self._closed = False
            _open_ports[key] = self
        self._thread = threading.Thread(target=self._receive_loop, name=f"canhub {self.channel} receive", daemon=True)
        try:
            self._thread.start()
        except BaseException:
            with _registry_lock:
                self._closed = True
                self._driver.close(self._handle)
                _open_ports.pop(key, None)
            raise

    # Receiving.

    def _receive_loop(self):
        try:
            self._receive_calls()
        except BaseException as error:
            # Whatever ended the thread, the readers hear of it rather than wait for frames
            # that no longer come.
            self._inbox.put(CanOperationError(f"canhub: receiving on {self.channel} stopped: {error!r}"))
            raise

    def _receive_calls(self):
        frame = driver_module.CanFrame()
        failing = False  # a failure was reported and no call has succeeded since
        while True:
            result = self._driver.receive(self._handle, ctypes.byref(frame))
            timestamp = time.time()
            if result == RECEIVE_FAILED:
                if self._stop.is_set():
                    return
                # Not our close: the adapter failed, a wait failed, or another descriptor took
                # the port over. Said once per run of failures; the call is retried.
                if not failing:
                    failing = True
                    self._state = BusState.ERROR
                    self._inbox.put(
                        CanOperationError(
                            f"canhub: receiving on {self.channel} failed (adapter fault, failed wait, "
                            f"or the port was taken over); retrying",
                            error_code=result,
                        )
                    )
                if self._stop.wait(RETRY_PAUSE_S):
                    return
                continue
            failing = False
            if result == RECEIVE_FRAME:
                self._state = BusState.ACTIVE
                self._inbox.put(message_from_frame(frame, timestamp, self.channel))
                continue
            # A bus-off (the driver has re-initialised the adapter), a status byte of the
            # adapter or an unknown message type. The driver returns it to this port's call
            # alone, but it is news of the one adapter that all ports share.
            _share_condition(self._driver.identity, result, timestamp)

    def _hear_condition(self, result, timestamp):
        """An error frame for the reader, and the state. Requires _registry_lock."""
        if result == RECEIVE_BUS_OFF:
            self._state = BusState.ERROR
        elif result == RECEIVE_STATUS_HEAVY_ERRORS:
            self._state = BusState.PASSIVE
        self._inbox.put(error_frame_for_result(result, timestamp, self.channel))

    def _recv_internal(self, timeout):
        try:
            item = self._inbox.take(timeout)
        except Closed:
            raise CanOperationError(f"canhub: {self.channel} is shut down") from None
        if item is None:
            return None, False
        if isinstance(item, Lost):
            LOG.warning("canhub: %s dropped %d frames: nobody read them in time", self.channel, item.count)
            return overflow_frame(time.time(), self.channel), True
        if isinstance(item, Exception):
            raise item
        # Error frames report on the bus, not a frame on it: filters never hide them.
        return item, item.is_error_frame

    # Sending.

    def send(self, msg, timeout=None):
        """Sends msg on the port: to every other open port of the process at once, and to the
        bus.

        The driver retries a refused frame for about 110 ms; ``timeout`` cannot shorten that
        and is not used. Raises FrameRefused (a CanError and a ValueError), with nothing sent,
        for a message that canhub cannot send as written, and CanOperationError with the
        adapter's last status as error_code when the adapter refused the frame.

        An error frame is skipped, with one warning for the first of the bus: a frame record
        cannot carry one, and a log that python-can's player sends with --error-frames holds
        them among the frames, which go on being sent."""
        if msg.is_error_frame:
            if self._error_frames_skipped == 0:
                LOG.warning(
                    "canhub: %s cannot send error frames; this one and any later ones are skipped", self.channel
                )
            self._error_frames_skipped += 1
            return
        frame = frame_from_message(msg)
        if self._closed:
            raise CanOperationError(f"canhub: {self.channel} is shut down")
        result, status = self._driver.send(self._handle, frame)
        # A driver may also answer 0 once its retries are spent; the status then tells.
        if result != SEND_OK or status != 0:
            if status == 0:
                raise CanOperationError(f"canhub: {self.channel} is not open any more; nothing was sent", error_code=0)
            if status & SEND_STATUS_BUS_OFF:
                self._state = BusState.ERROR
            elif status & SEND_STATUS_HEAVY_ERRORS:
                self._state = BusState.PASSIVE
            raise CanOperationError(
                f"canhub: the adapter refused the frame on {self.channel}: {_status_text(status)}",
                error_code=status,
            )
        self._state = BusState.ACTIVE
        if self._receive_own:
            self._inbox.put(message_from_frame(frame, time.time(), self.channel, is_rx=False))

    # Life cycle.

    def shutdown(self):
        """Stops periodic sends, closes the port (which ends the blocked receive call) and joins
        the receive thread. Readers waiting in recv() get CanOperationError. A second call does
        nothing."""
        with self._lifecycle:
            if self._closed:
                return
            try:
                super().shutdown()
            finally:
                self._closed = True
                self._close_port()

    def _close_port(self):
        self._stop.set()
        self._driver.close(self._handle)
        self._thread.join(JOIN_TIMEOUT_S)
        if self._thread.is_alive():
            # The thread holds the bus, and so the descriptor, for as long as it runs.
            LOG.error("canhub: the receive thread of %s did not end after its port was closed", self.channel)
        with _registry_lock:
            _open_ports.pop((self._driver.identity, self._port), None)
        self._inbox.close()

    @property
    def state(self):
        """ACTIVE; PASSIVE after heavy bus errors; ERROR after a bus-off or a failed receive
        or send; ACTIVE again with the next frame received or sent."""
        return self._state

    @state.setter
    def state(self, new_state):
        raise NotImplementedError("canhub: the bus state cannot be set")

    @staticmethod
    def _detect_available_configs():
        try:
            driver_module.load()
        except Exception:  # no driver, no port to open
            return []
        return [{"interface": "canhub", "channel": channel_name(port)} for port in range(PORT_COUNT)]


@atexit.register
def _shut_down_all():
    # A bus left open at exit would leave its receive thread blocked in the driver while the
    # interpreter tears down; closing the ports first ends those calls cleanly.
    with _registry_lock:
        buses = list(_open_ports.values())
    for bus in buses:
        bus.shutdown()
