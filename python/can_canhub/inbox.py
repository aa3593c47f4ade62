"""The queue between a bus's receive thread and its readers: bounded, so a bus that nobody
reads cannot take all memory, and open about its losses, so a full queue never drops a frame
unreported."""

import collections
import threading


class Closed(Exception):
    """The inbox was closed: its bus has been shut down."""


class Lost:
    """Handed to the reader in place of the items dropped since it last took one."""

    def __init__(self, count):
        self.count = count


class Inbox:
    def __init__(self, capacity):
        if isinstance(capacity, bool) or not isinstance(capacity, int) or capacity < 1:
            raise ValueError(f"canhub: receive_queue_size {capacity!r} must be a whole number of at least 1")
        self._capacity = capacity
        # Protects _items, _lost and _closed; readers wait on it for items or the close.
        self._ready = threading.Condition(threading.Lock())
        self._items = collections.deque()
        self._lost = 0  # items dropped since a reader last took one
        self._closed = False

    def put(self, item):
        """Appends item; when the queue is full the oldest item goes and is counted as lost."""
        with self._ready:
            if self._closed:
                return
            if len(self._items) >= self._capacity:
                self._items.popleft()
                self._lost += 1
            self._items.append(item)
            self._ready.notify()

    def take(self, timeout):
        """Returns the oldest item; a Lost first when items were dropped since the last take;
        None when timeout (seconds, None for no limit) passed first. Raises Closed once the
        inbox is closed, also in a reader that is waiting."""
        with self._ready:
            if not self._ready.wait_for(lambda: self._items or self._closed, timeout):
                return None
            if self._closed:
                raise Closed()
            if self._lost:
                lost, self._lost = self._lost, 0
                return Lost(lost)
            return self._items.popleft()

    def close(self):
        with self._ready:
            self._closed = True
            self._items.clear()
            self._ready.notify_all()
