"""The files a search job leaves in the working folder: its report (.docx) and its result list
(.csv), named as a pair (`paired`), each written whole or not at all (`atomic_file`)."""
from .paired import paired_paths, write_job_files
from .report import Searched

__all__ = ["Searched", "paired_paths", "write_job_files"]
