"""python-can interface for canhub: each of canhub's 16 logical ports on one USB CAN adapter is
a can.Bus, registered with python-can as the interface "canhub"."""

from .bus import CanhubBus
from .frames import FrameRefused
from . import fault

__all__ = ["CanhubBus", "FrameRefused", "fault"]
__version__ = "0.1.0"
