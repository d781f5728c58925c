"""The exceptions of the quorvin package."""

from __future__ import annotations

from typing import Optional

__all__ = ["QuorvinError", "NotConnected", "NotAcknowledged", "TransferFailed", "QuorvinWarning", "PlanWarning"]


class QuorvinError(Exception):
    """A call to the library failed, or the library could not be loaded.

    Attributes:
        export: the library function that failed (its plain name), or None when no call was made.
        slot: the instrument's slot (device index), or None.
        result: the raw result the function returned, or None.
    """

    def __init__(
        self,
        message: str,
        *,
        export: Optional[str] = None,
        slot: Optional[int] = None,
        result: Optional[int] = None,
    ) -> None:
        super().__init__(message)
        self.export = export
        self.slot = slot
        self.result = result


class NotConnected(QuorvinError):
    """No instrument answers at the slot (empty slot, unplugged, switched off), or over the network the link to
    the `quorvin serve` failed: no server answers, the connection dropped, the answer did not come in time."""


class NotAcknowledged(QuorvinError):
    """The instrument answers, but did not acknowledge a setting."""


class TransferFailed(QuorvinError):
    """The instrument answers, but a read or a download did not complete."""


class QuorvinWarning(UserWarning):
    """The category of the package's warnings (warnings.filterwarnings("error", category=QuorvinWarning))."""


class PlanWarning(QuorvinWarning):
    """A generator plan that does not play as asked (GeneratorPlan.warnings holds the same texts)."""
