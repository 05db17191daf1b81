-- Telvane database schema for MySQL / MariaDB.
--
-- Text columns are single-byte with a binary collation (latin1_bin) and the programs
-- connect with the "binary" character set: the server stores the bytes it is sent,
-- Shift_JIS with every CP932 extension or EUC-JP, and compares them byte by byte.
-- Table names are used exactly as spelled here (case-sensitive on Linux servers).

CREATE TABLE TSyslog (
    LogDate     DATETIME,
    -- 64: a SIP callee with a call prefix and an international number is longer than 20.
    TelNo       VARCHAR(64),
    SR          VARCHAR(1),
    -- 32 bits: a long call's charge passes 32,767 yen. -1: not given as a number.
    Charge      INTEGER,
    EndDate     DATETIME,
    Rem         VARCHAR(20),
    FromHost    VARCHAR(20),
    ToHost      VARCHAR(20),
    SyslogHost  VARCHAR(20),
    PeerName    VARCHAR(20),
    -- The desk reads call rows by time (the call log, a month's summary): this index holds
    -- every column, so those reads never visit the table itself.
    KEY IX_TSyslog_LogDate (LogDate, TelNo, SR, Charge, EndDate, Rem, FromHost, ToHost,
                            SyslogHost, PeerName),
    KEY IX_TSyslog_Line (SyslogHost, PeerName, SR, LogDate),
    -- The all-time summary reads this index alone, in number order, so each number's
    -- customer is looked up once for all of its calls.
    KEY IX_TSyslog_TelNo (TelNo, SR, Charge)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_bin;

-- The daemon's own: the id of every batch of call rows it committed, written in the same
-- transaction as the rows, so a batch whose commit it could not confirm is never written
-- twice. Nothing else reads it; ids older than a month are deleted.
CREATE TABLE TSyslogBatch (
    BatchId     BIGINT NOT NULL PRIMARY KEY
) ENGINE=InnoDB;

CREATE TABLE TTelNo (
    TelNo          VARCHAR(20) NOT NULL,
    TokuiID        INTEGER NOT NULL,
    JishaUserID    VARCHAR(10),
    TokuiUserName  VARCHAR(20),
    Tokki          VARCHAR(100),
    PRIMARY KEY (TelNo),
    KEY IX_TTelNo_TokuiID (TokuiID),
    KEY IX_TTelNo_JishaUserID (JishaUserID)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_bin;

CREATE TABLE MTokui (
    TokuiID     INTEGER NOT NULL,
    TokuiCode1  VARCHAR(20) NOT NULL,
    TokuiCode2  CHAR(2) NOT NULL,
    TokuiKubun  SMALLINT,
    TokuiRank   SMALLINT,
    GyoushuID   SMALLINT,
    Parentid    INTEGER,
    ScheduleOn  SMALLINT NOT NULL,
    TokuiName   VARCHAR(50),
    TokuiKana   VARCHAR(50),
    TokuiNameS  VARCHAR(50),
    Delegate    VARCHAR(100),
    CreateDate  DATETIME,
    SaveDate    DATETIME NOT NULL,
    SaveUser    VARCHAR(10),
    DelFlag     SMALLINT NOT NULL,
    Zip         VARCHAR(8),
    Addr1       VARCHAR(50),
    Addr2       VARCHAR(50),
    Tel1        VARCHAR(12),
    Tel2        VARCHAR(12),
    Fax         VARCHAR(12),
    EMail       VARCHAR(100),
    URL         VARCHAR(50),
    Rem         VARCHAR(255),
    PRIMARY KEY (TokuiID),
    UNIQUE KEY UQ_MTokui_Code (TokuiCode1, TokuiCode2),
    KEY IX_MTokui_Parentid (Parentid)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_bin;

-- New customer ids: a counter that only grows (one row), so the id of a deleted customer
-- is never given again; the desks advance it in one statement under its row lock and
-- step over ids stored past it.
CREATE TABLE MTokuiSeq (
    Id      SMALLINT NOT NULL,
    LastID  INTEGER NOT NULL,
    PRIMARY KEY (Id),
    CONSTRAINT CK_MTokuiSeq_One CHECK (Id = 1)
) ENGINE=InnoDB;
INSERT INTO MTokuiSeq (Id, LastID) VALUES (1, 0);

CREATE TABLE MUser (
    UserID         VARCHAR(10) NOT NULL,
    UserName       VARCHAR(20),
    UserPasswd     VARCHAR(16),
    PhoneNo        VARCHAR(20),
    EMailAddress   VARCHAR(50),
    EMailAddress2  VARCHAR(50),
    GroupId        SMALLINT,
    AuthKubun      SMALLINT,
    CreateDate     DATETIME,
    SaveDate       DATETIME NOT NULL,
    SaveUser       VARCHAR(10),
    PRIMARY KEY (UserID)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_bin;

CREATE TABLE MRank (
    RankID    SMALLINT NOT NULL,
    RankName  VARCHAR(50) NOT NULL,
    PRIMARY KEY (RankID)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_bin;

CREATE TABLE MGyoushu (
    GyoushuID    SMALLINT NOT NULL,
    GyoushuName  VARCHAR(50) NOT NULL,
    PRIMARY KEY (GyoushuID)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_bin;

CREATE TABLE MTokuiUser (
    TokuiID  INTEGER,
    UserID   VARCHAR(10),
    KEY IX_MTokuiUser_TokuiID (TokuiID),
    KEY IX_MTokuiUser_UserID (UserID)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_bin;
