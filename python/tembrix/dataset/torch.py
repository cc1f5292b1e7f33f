"""The records of a database as a PyTorch dataset, a batch per native call::

    import torch
    from tembrix.dataset.torch import RecordBatches

    batches = RecordBatches("tiles.lmdb", batch_size=256, shuffle=True)
    loader = torch.utils.data.DataLoader(batches, batch_size=None, num_workers=2)
    for epoch in range(10):
        batches.set_epoch(epoch)
        for images, labels in loader:        # (256, 3, 64, 64) uint8 RGB, (256,) int64
            images = images.float() / 255
            loss = torch.nn.functional.cross_entropy(model(images), labels, ignore_index=-1)

Needs PyTorch (not among the package's extras: install the build you train with).
"""
from __future__ import absolute_import

import torch
import torch.utils.data

from tembrix.dataset.records import Records

MYPY = False
if MYPY:
    from typing import Any, Callable, Iterator, Optional, Tuple


class RecordBatches(torch.utils.data.IterableDataset):  # type: ignore[type-arg]
    """The records of the database at `path` as (images, labels) batches of `batch_size`:
    images a uint8 tensor (n, 3, height, width) of RGB channels, labels int64 (n,), -1 for a
    record without a label (give ``ignore_index=-1`` to ``cross_entropy``, or leave such
    records out of the database). Each batch is read and decoded by one native call
    (`Records.read_batch`), so give the loader ``batch_size=None``: the batches are made here.

    Each epoch reads every record once, in key order, or with `shuffle` in an order fixed by
    `seed` and the epoch (`set_epoch`, before iterating; with ``persistent_workers`` the
    workers keep the epoch they started with). The records are shared out over the loader's
    worker processes (forked or spawned) and over the ranks of a `torch.distributed` group when
    one is set up: each reads its own share, whole batches of it, the last one shorter unless
    `drop_last` (then every worker of every rank reads the same number of whole batches).

    `transform` and `target_transform`, when given, are applied to each batch's images and
    labels (whole tensors, in the worker). `edges` is `Records`' ("pad" by default: every
    image the tile size; whole photographs, ``--tile 0``, are read as they are)."""

    def __init__(self, path, batch_size=256, shuffle=False, seed=0, drop_last=False,
                 transform=None, target_transform=None, edges="pad"):
        # type: (str, int, bool, int, bool, Optional[Callable[[Any], Any]], Optional[Callable[[Any], Any]], str) -> None
        super(RecordBatches, self).__init__()
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1, not %d" % batch_size)
        self.path = path
        self.batch_size = batch_size
        self.shuffle = shuffle
        self.seed = seed
        self.drop_last = drop_last
        self.transform = transform
        self.target_transform = target_transform
        self.edges = edges
        self.epoch = 0
        self.records = Records(path, edges=edges)

    def set_epoch(self, epoch):
        # type: (int) -> None
        """Sets the epoch whose order the next iteration reads (with `shuffle`)."""
        self.epoch = epoch

    def __iter__(self):
        # type: () -> Iterator[Tuple[Any, Any]]
        rank, world = _share()
        for batch in self.records.batches(self.batch_size, shuffle=self.shuffle, seed=self.seed,
                                          epoch=self.epoch, rank=rank, world=world,
                                          drop_last=self.drop_last, layout="chw", rgb=True):
            images = torch.from_numpy(batch.images)
            labels = torch.from_numpy(batch.labels)
            if self.transform is not None:
                images = self.transform(images)
            if self.target_transform is not None:
                labels = self.target_transform(labels)
            yield images, labels


def _share():
    # type: () -> Tuple[int, int]
    """(this process's share, of how many): the ranks of a distributed group, each split over
    its loader's workers."""
    rank, world = 0, 1
    if torch.distributed.is_available() and torch.distributed.is_initialized():
        rank, world = torch.distributed.get_rank(), torch.distributed.get_world_size()
    worker = torch.utils.data.get_worker_info()
    if worker is not None:
        rank, world = rank * worker.num_workers + worker.id, world * worker.num_workers
    return rank, world
