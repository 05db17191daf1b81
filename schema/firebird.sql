/* Telvane database schema for Firebird 3 (SQL dialect 3).

   Text columns use CHARACTER SET NONE: they keep whatever bytes the programs send,
   Shift_JIS with every CP932 extension (NEC row 13 such as the corporate sign, IBM
   extensions) or EUC-JP, and LIKE compares bytes. Typed character sets would refuse
   or empty some of those characters.

   Time stamps hold whole seconds: the charge update finds its call row by the time
   written to the second, and 'Now' alone would store milliseconds. */

CREATE TABLE TSyslog (
    LogDate     TIMESTAMP,
    TelNo       VARCHAR(64),
    SR          VARCHAR(1),
    -- 32 bits: a long call's charge passes 32,767 yen. -1: not given as a number.
    Charge      INTEGER,
    EndDate     TIMESTAMP,
    Rem         VARCHAR(20),
    FromHost    VARCHAR(20),
    ToHost      VARCHAR(20),
    SyslogHost  VARCHAR(20),
    PeerName    VARCHAR(20)
);
CREATE DESCENDING INDEX IX_TSyslog_LogDate ON TSyslog (LogDate);
CREATE INDEX IX_TSyslog_Line ON TSyslog (SyslogHost, PeerName, SR, LogDate);
CREATE INDEX IX_TSyslog_TelNo ON TSyslog (TelNo);

/* The daemon's own: the id of every batch of call rows it committed, written in the same
   transaction as the rows, so a batch whose commit it could not confirm is never written
   twice. Nothing else reads it; ids older than a month are deleted. */
CREATE TABLE TSyslogBatch (
    BatchId     BIGINT NOT NULL PRIMARY KEY
);

CREATE TABLE TTelNo (
    TelNo          VARCHAR(20) NOT NULL,
    TokuiID        INTEGER NOT NULL,
    JishaUserID    VARCHAR(10),
    TokuiUserName  VARCHAR(20),
    Tokki          VARCHAR(100),
    CONSTRAINT PK_TTelNo PRIMARY KEY (TelNo)
);
CREATE INDEX IX_TTelNo_TokuiID ON TTelNo (TokuiID);
CREATE INDEX IX_TTelNo_JishaUserID ON TTelNo (JishaUserID);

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
    CreateDate  TIMESTAMP,
    SaveDate    TIMESTAMP NOT NULL,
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
    CONSTRAINT PK_MTokui PRIMARY KEY (TokuiID),
    CONSTRAINT UQ_MTokui_Code UNIQUE (TokuiCode1, TokuiCode2)
);
CREATE INDEX IX_MTokui_Parentid ON MTokui (Parentid);

/* New customer ids: a counter that only grows, so the id of a deleted customer is never
   given again (the desks step over ids stored past it). */
CREATE SEQUENCE MTokuiSeq;

CREATE TABLE MUser (
    UserID         VARCHAR(10) NOT NULL,
    UserName       VARCHAR(20),
    UserPasswd     VARCHAR(16),
    PhoneNo        VARCHAR(20),
    EMailAddress   VARCHAR(50),
    EMailAddress2  VARCHAR(50),
    GroupId        SMALLINT,
    AuthKubun      SMALLINT,
    CreateDate     TIMESTAMP,
    SaveDate       TIMESTAMP NOT NULL,
    SaveUser       VARCHAR(10),
    CONSTRAINT PK_MUser PRIMARY KEY (UserID)
);

CREATE TABLE MRank (
    RankID    SMALLINT NOT NULL,
    RankName  VARCHAR(50) NOT NULL,
    CONSTRAINT PK_MRank PRIMARY KEY (RankID)
);

CREATE TABLE MGyoushu (
    GyoushuID    SMALLINT NOT NULL,
    GyoushuName  VARCHAR(50) NOT NULL,
    CONSTRAINT PK_MGyoushu PRIMARY KEY (GyoushuID)
);

CREATE TABLE MTokuiUser (
    TokuiID  INTEGER,
    UserID   VARCHAR(10)
);
CREATE INDEX IX_MTokuiUser_TokuiID ON MTokuiUser (TokuiID);
CREATE INDEX IX_MTokuiUser_UserID ON MTokuiUser (UserID);

SET TERM ^ ;

CREATE TRIGGER TSyslog_WholeSeconds FOR TSyslog ACTIVE BEFORE INSERT OR UPDATE POSITION 0 AS
BEGIN
    IF (NEW.LogDate IS NOT NULL) THEN
        NEW.LogDate = DATEADD(-EXTRACT(MILLISECOND FROM NEW.LogDate) MILLISECOND TO NEW.LogDate);
    IF (NEW.EndDate IS NOT NULL) THEN
        NEW.EndDate = DATEADD(-EXTRACT(MILLISECOND FROM NEW.EndDate) MILLISECOND TO NEW.EndDate);
END^

CREATE TRIGGER MTokui_WholeSeconds FOR MTokui ACTIVE BEFORE INSERT OR UPDATE POSITION 0 AS
BEGIN
    IF (NEW.CreateDate IS NOT NULL) THEN
        NEW.CreateDate = DATEADD(-EXTRACT(MILLISECOND FROM NEW.CreateDate) MILLISECOND TO NEW.CreateDate);
    IF (NEW.SaveDate IS NOT NULL) THEN
        NEW.SaveDate = DATEADD(-EXTRACT(MILLISECOND FROM NEW.SaveDate) MILLISECOND TO NEW.SaveDate);
END^

CREATE TRIGGER MUser_WholeSeconds FOR MUser ACTIVE BEFORE INSERT OR UPDATE POSITION 0 AS
BEGIN
    IF (NEW.CreateDate IS NOT NULL) THEN
        NEW.CreateDate = DATEADD(-EXTRACT(MILLISECOND FROM NEW.CreateDate) MILLISECOND TO NEW.CreateDate);
    IF (NEW.SaveDate IS NOT NULL) THEN
        NEW.SaveDate = DATEADD(-EXTRACT(MILLISECOND FROM NEW.SaveDate) MILLISECOND TO NEW.SaveDate);
END^

SET TERM ; ^
